/*
 * Instantiates the two factorization templates the header declares extern, once for every solver.
 */
#include "exact/bounded_least_squares.h"

template class Eigen::ColPivHouseholderQR<Eigen::MatrixXd>;
template class Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>;
