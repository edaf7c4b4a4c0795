\name{quen-package}
\alias{quen-package}
\alias{quen}
\docType{package}
\title{quen: allele and dominance effects at one locus with permutation tests}
\description{
From crosses between parents of known genotype at one locus (a diallel, say),
\pkg{quen} estimates the effect of every allele and the dominance
(interaction) effect of every pair of alleles on each trait, by exact
least squares (bounded if asked) or quen's two-pass simplex, and judges each
estimate by permutation tests, per effect and family-wise (max-T). It is the
core of the \code{quenx} program: the same numbers for the same data, options
and seed, to the last bit.
}
\details{
The model: a cross's value is the mean of its four offspring genotypes'
values, a homozygote \eqn{kk} having \eqn{2 a_k}{2 a_k} and a heterozygote
\eqn{ab} having \eqn{a_a + a_b + d_{ab}}{a_a + a_b + d_ab}, plus an intercept
in the sum-to-zero and reference codings.

\itemize{
\item \code{\link{quen_analyse}} analyses a data frame; \code{\link{read_quenx}}
  reads \code{quenx}'s output files into the same object.
\item \code{\link{summary.quen_analysis}} and \code{\link{plot.quen_analysis}}
  show the results.
\item \code{\link{coef.quen_analysis}} and its siblings (\code{vcov},
  \code{confint}, \code{fitted}, \code{residuals}, \code{predict}, \code{nobs},
  \code{df.residual}, \code{sigma}, and \code{tidy} and \code{glance} with
  \pkg{generics}) give the fitted model as R's model functions do.
}
The vignette, \code{vignette("quen")}, walks through an analysis.
}
\author{The quen developers.}
\seealso{\code{citation("quen")}}
\keyword{package}
