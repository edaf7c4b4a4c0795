\name{coef.quen_analysis}
\alias{coef.quen_analysis}
\alias{vcov.quen_analysis}
\alias{confint.quen_analysis}
\alias{fitted.quen_analysis}
\alias{residuals.quen_analysis}
\alias{predict.quen_analysis}
\alias{nobs.quen_analysis}
\alias{df.residual.quen_analysis}
\alias{sigma.quen_analysis}
\alias{tidy.quen_analysis}
\alias{glance.quen_analysis}
\title{The fitted model of a quen analysis}
\description{
R's model functions on one trait of a \code{quen_analysis}: the estimates,
their covariance and intervals, the fitted values and residuals of the
crosses, the values of new crosses, the number of crosses, the residual
degrees of freedom and the residual standard deviation. \code{tidy} and
\code{glance} (methods of the \pkg{generics} package, registered when it is
loaded, as \pkg{broom} does) give the effects and the traits' model lines as
data frames.
}
\usage{
\method{coef}{quen_analysis}(object, trait = 1, ...)
\method{vcov}{quen_analysis}(object, trait = 1, ...)
\method{confint}{quen_analysis}(object, parm, level = 0.95, trait = 1, ...)
\method{fitted}{quen_analysis}(object, trait = 1, ...)
\method{residuals}{quen_analysis}(object, trait = 1, ...)
\method{predict}{quen_analysis}(object, newdata = NULL, trait = 1, ...)
\method{nobs}{quen_analysis}(object, trait = 1, ...)
\method{df.residual}{quen_analysis}(object, trait = 1, ...)
\method{sigma}{quen_analysis}(object, trait = 1, ...)
tidy.quen_analysis(x, conf.int = FALSE, conf.level = 0.95, ...)
glance.quen_analysis(x, ...)
}
\arguments{
\item{object, x}{a \code{quen_analysis}.}
\item{trait}{the trait, by name or number; the first by default. An unknown
  trait is an error that names the traits there are.}
\item{parm}{the terms, by name or number; all by default.}
\item{level, conf.level}{the intervals' confidence level.}
\item{newdata}{a data frame of new crosses with the four allele columns of
  the analysis (\code{alleles} of \code{\link{quen_analyse}}, by default
  \code{p1a}, \code{p1b}, \code{p2a}, \code{p2b}); \code{NULL} for the fitted
  values.}
\item{conf.int}{whether \code{tidy} adds \code{conf.low} and
  \code{conf.high}.}
\item{...}{not used.}
}
\details{
The model's value of a cross is the mean over its four offspring genotypes:
a homozygote \eqn{kk} has \eqn{2 a_k}{2 a_k}, a heterozygote \eqn{ab} has
\eqn{a_a + a_b + d_{ab}}{a_a + a_b + d_ab}; the intercept is added in the
sum-to-zero and reference codings, and in the legacy coding (which fits the
phenotype less its mean) the phenotype's mean. \code{fitted} and \code{predict}
give that value on the trait's scale; \code{NA} for a cross that needs an
effect the crosses did not determine, or that misses an allele.

\code{confint} is normal theory: estimate \eqn{\pm}{+-} the residual degrees of
freedom's t quantile times the standard error. It is not a permutation
interval; the package gives none, the permutation tests being of the effects
being zero. With bounds, an effect held at a bound has no such interval worth
the name.

\code{vcov} is \eqn{\hat\sigma^2}{sigma^2} times the inverse of the design's
cross-product in the coding's free parameters, mapped to the reported terms
(in sum-to-zero the last allele's effect is minus the sum of the others', a
reference allele's is 0); its diagonal is the square of the \code{se} column.
Terms the crosses do not determine, and a reference allele's effect (0 by
the coding), get \code{NA}, as their \code{se} does.

\code{df.residual} is the crosses used less the model's rank (a field trial's
\code{residual_df}); \code{sigma} is the square root of the residual sum of
squares (weighted, in a weighted trial) over it.

\code{fitted}, \code{residuals} and \code{vcov} need the crosses, which
\code{quen_analyse} keeps in the result and \code{read_quenx} cannot (quenx's
files do not hold them); they and \code{predict} rebuild the genetic design
alone, so a field trial's analysis (environments, blocks, covariates,
weights) takes \code{coef}, \code{confint}, \code{nobs}, \code{df.residual},
\code{sigma}, \code{tidy} and \code{glance} only.
}
\value{
\code{coef}: the named estimates. \code{vcov}: a matrix named by term.
\code{confint}: a matrix of the lower and upper limits. \code{fitted},
\code{residuals}: one value per cross used, named by the data's row names.
\code{predict}: one value per row of \code{newdata}. \code{nobs},
\code{df.residual}, \code{sigma}: a number.
\code{tidy}: one row per term of every trait, with \code{trait},
\code{term}, \code{kind}, \code{estimate}, \code{std.error},
\code{statistic} (t), \code{p.value} (\code{p_two_sided}) and
\code{p.max.t} (family-wise). \code{glance}: one row per trait with
\code{r.squared}, \code{adj.r.squared}, \code{sigma}, \code{p.value} (of R
squared, by permutation or a trial's global F), \code{df} (rank less one),
\code{df.residual} and \code{nobs}.
}
\seealso{\code{\link{quen_analyse}}, \code{\link{summary.quen_analysis}}}
\examples{
crosses <- read.csv(system.file("extdata", "crosses.csv", package = "quen"))
fit <- quen_analyse(crosses, permutations = 99, seed = 1, threads = 1)
coef(fit)
confint(fit, level = 0.9)
head(residuals(fit))
predict(fit, data.frame(p1a = 1, p1b = 2, p2a = 3, p2b = 3))
sigma(fit)
}
