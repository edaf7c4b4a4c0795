\name{plot.quen_analysis}
\alias{plot.quen_analysis}
\title{Plot a quen analysis}
\description{
Three panels for one trait, in base graphics: the allele effects with their
intervals (estimate +- 1.96 standard errors; filled red where the
family-wise p-value is below 0.05), the pair effects as a triangular heat map
on a blue-white-red scale centred at 0 (a dot where the family-wise p-value
is below 0.05, grey where the crosses do not determine the pair), and the
histogram of the permutations' R squared with the observed value marked.
}
\usage{\method{plot}{quen_analysis}(x, y = NULL, trait = 1, which = 1:3, ...)}
\arguments{
\item{x}{a \code{quen_analysis}.}
\item{y}{not used.}
\item{trait}{the trait to plot, by name or number.}
\item{which}{the panels: 1 allele effects, 2 pair effects, 3 R squared.}
\item{...}{not used.}
}
\value{\code{x}, invisibly.}
\examples{
crosses <- read.csv(system.file("extdata", "crosses.csv", package = "quen"))
fit <- quen_analyse(crosses, permutations = 99, seed = 1, threads = 1)
plot(fit)
}
