\name{summary.quen_analysis}
\alias{summary.quen_analysis}
\alias{print.summary.quen_analysis}
\alias{print.quen_analysis}
\alias{as.data.frame.quen_analysis}
\title{Print, summarise and tabulate a quen analysis}
\description{
\code{print} shows the run and each trait's model line. \code{summary} gives
the effects table of each trait with the effects significant at the
family-wise p-value (\code{p_max_t}, single-step max-T over all tested
effects) marked. \code{as.data.frame} gives the effects table.
}
\usage{
\method{print}{quen_analysis}(x, ...)
\method{summary}{quen_analysis}(object, alpha = 0.05, ...)
\method{print}{summary.quen_analysis}(x, digits = 4, ...)
\method{as.data.frame}{quen_analysis}(x, row.names = NULL, optional = FALSE, ...)
}
\arguments{
\item{x, object}{a \code{quen_analysis}, or its summary.}
\item{alpha}{the family-wise level: an effect is significant where
  \code{p_max_t < alpha}.}
\item{digits}{significant digits shown.}
\item{row.names, optional}{as for \code{as.data.frame}.}
\item{...}{not used.}
}
\value{\code{summary}: a list of class \code{summary.quen_analysis} with
\code{model} (the analysis's, with each trait's \code{df_residual}, the
crosses used less the rank, \code{sigma}, the residual standard deviation, and
\code{adj_r_squared}, R squared adjusted for the model's size), \code{effects} (with a logical column \code{significant}),
\code{alpha}, \code{warnings}, \code{settings} and \code{seed}.
\code{as.data.frame}: the effects data frame, with the columns
\code{std.error} (\code{se}), \code{statistic} (\code{t}) and \code{p.value}
(\code{p_two_sided}) added under the names R's model tables use.}
\examples{
crosses <- read.csv(system.file("extdata", "crosses.csv", package = "quen"))
fit <- quen_analyse(crosses, permutations = 99, seed = 1, threads = 1)
summary(fit)
head(as.data.frame(fit))
}
