// Which parameters the crosses leave undetermined, from the right singular
// vectors of A's reduced factor. A file of its own: the SVD is the costliest
// code here to compile, and alone it compiles beside the rest.
#include "exact/bounded_least_squares.h"

std::vector<char> undetermined_parameters(const Eigen::MatrixXd& reduced, int rank) {
    const int k = static_cast<int>(reduced.rows());
    const int m = static_cast<int>(reduced.cols());
    std::vector<char> undetermined(static_cast<std::size_t>(m), 0);
    if (rank < m && k < m) {
        // Fewer crosses than parameters: the full V would be m x m (3.2 GB
        // at 200 alleles). The first rank right singular vectors span the
        // row space, and what a parameter lacks of it lies in the null space.
        const Eigen::BDCSVD<Eigen::MatrixXd> svd(reduced, Eigen::ComputeThinV);
        const Eigen::MatrixXd& v = svd.matrixV();  // m x k
        for (int j = 0; j < m; ++j) {
            const double leverage = 1.0 - v.row(j).head(rank).squaredNorm();
            undetermined[static_cast<std::size_t>(j)] = leverage > NULL_LEVERAGE;
        }
    } else if (rank < m) {
        // A and its triangular factor share their right singular vectors; the
        // last m - rank of them span the null space.
        const Eigen::BDCSVD<Eigen::MatrixXd> svd(reduced, Eigen::ComputeFullV);
        const Eigen::MatrixXd& v = svd.matrixV();
        for (int j = 0; j < m; ++j) {
            const double leverage = v.row(j).tail(m - rank).squaredNorm();
            undetermined[static_cast<std::size_t>(j)] = leverage > NULL_LEVERAGE;
        }
    }
    return undetermined;
}
