\name{quen_formula}
\alias{quen_formula}
\title{A formula for quen_analyse}
\description{
\code{quen_analyse} takes, in place of its \code{alleles} argument, a formula
that names the columns by their roles:
\preformatted{
quen_analyse(trial, yield ~ genotype(p1a, p1b, p2a, p2b) + env(site) + block(rep) + stand,
             weight = "plants")
}
is \code{quen_analyse(trial, alleles = c("p1a", "p1b", "p2a", "p2b"),
traits = "yield", env = "site", block = "rep", covariates = "stand",
weight = "plants")}: the formula is translated into those arguments and the
analysis is the same, to the last bit. As with \code{lm}, the formula may
come first with the data named: \code{quen_analyse(yield ~ env(site),
data = trial)}.
}
\details{
The formula is read, not evaluated: every column in it is a column of
\code{data}, written as a name (in backticks when it is not a syntactic
name, \code{`plot yield`}), never as text or an expression.

The left side names the traits: a column (\code{yield}), or \code{cbind()}
of several (\code{cbind(yield, height)}). A formula without one
(\code{~ env(site)}) leaves the traits to the \code{traits} argument, by
default every column that holds numbers and has no other role.

The right side is terms joined by \code{+}, each one of
\describe{
\item{\code{genotype(a, b, c, d)}}{the four allele columns: the first
  parent's two (the mother's, for \code{maternal()}), then the second
  parent's (\code{alleles}). Without it, \code{genotype(p1a, p1b, p2a, p2b)}.}
\item{\code{env(col)}}{the environment column (\code{env}).}
\item{\code{block(col)}}{the block column, nested in the environment
  (\code{block}).}
\item{a bare column}{a numeric covariate (\code{covariates}); several are
  several covariates. A column of text or a factor is an error: it goes in
  \code{env()} or \code{block()}.}
\item{\code{maternal()}}{maternal allele effects (\code{maternal = TRUE}).}
\item{\code{gxe()}}{the allele-by-environment test (\code{gxe = TRUE}); it
  needs \code{env()}.}
\item{\code{by(col)}}{each level of the column analysed on its own
  (\code{by}).}
\item{\code{1}}{the intercept, which the model always has (\code{0} and
  \code{-1} are errors).}
}
Each term may appear once (a covariate once each); parentheses may group
them. There are no interactions (\code{:}, \code{*}): the
allele-by-environment effects are \code{gxe()}'s.

The weights are not a term of the model, and stay the \code{weight}
argument, a column name as the other arguments take (\code{weight =
"plants"}), for a formula or none; so do \code{permute_within} and every
other setting (\code{method}, \code{permutations}, \code{seed}, ...), given
beside the formula. An argument that the formula gives too
(\code{yield ~ env(site)} with \code{env = "site"}) is an error rather than
one of the two taking precedence.

A term that is none of these, a column that \code{data} does not have, or a
covariate or trait that is not numeric is an error of class
\code{quen_error} naming the term:
\code{quen_analyse: formula term 'soil(site)': not understood; ...}.
}
\seealso{\code{\link{quen_analyse}}}
\examples{
crosses <- read.csv(system.file("extdata", "crosses.csv", package = "quen"))
crosses$site <- rep(c("north", "south"), length.out = nrow(crosses))
fit <- quen_analyse(crosses, phenotype ~ genotype(p1a, p1b, p2a, p2b) + env(site),
                    permutations = 99, seed = 1, threads = 1)
fit$effects[, c("term", "kind", "estimate", "se")]
# The same analysis from the arguments.
same <- quen_analyse(crosses, traits = "phenotype", env = "site",
                     permutations = 99, seed = 1, threads = 1)
identical(fit$effects, same$effects)
}
