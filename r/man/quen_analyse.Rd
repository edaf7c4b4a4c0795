\name{quen_analyse}
\alias{quen_analyse}
\alias{quen_analysis}
\title{Allele and dominance effects at one locus, judged by permutation tests}
\description{
Reads the crosses of a data frame as \code{quenx} reads a table (four allele
columns, any number of numeric traits, missing values dropped per trait) and
analyses every trait as \code{quenx} does: the same estimates, standard errors
and p-values for the same data, options and seed, to the last bit.
}
\usage{
quen_analyse(data, alleles = c("p1a", "p1b", "p2a", "p2b"), traits = NULL,
             method = c("exact", "simplex"), permutations = 1000, seed = NULL,
             bounds = c(-Inf, Inf), budget = NULL, threads = NULL,
             coding = NULL, test = NULL, rng = NULL, env = NULL, block = NULL,
             covariates = NULL, weight = NULL, permute_within = NULL, by = NULL,
             maternal = FALSE, gxe = FALSE, progress = interactive())
}
\arguments{
\item{data}{a data frame, one row per cross.}
\item{alleles}{the names of the four allele columns: the first parent's two
  alleles, then the second parent's (character, factor or whole numbers;
  \code{NA} is missing). Alleles are ordered naturally (\code{"S2"} before
  \code{"S10"}). Or a formula that names every column by its role,
  \code{yield ~ genotype(p1a, p1b, p2a, p2b) + env(site) + stand}: see
  \code{\link{quen_formula}}.}
\item{traits}{the names of the trait columns (numeric; \code{NA} is missing),
  or \code{NULL} for every other column that holds numbers. Each trait is
  analysed on the crosses that have its value and all four alleles.}
\item{method}{\code{"exact"}: the bounded least-squares fit solved exactly;
  \code{"simplex"}: quen's two-pass Nelder-Mead.}
\item{permutations}{the number of permutations, 1 to 1000000.}
\item{seed}{the seed of the permutations (and of the simplex), 0 to
  4294967295. \code{NULL} draws one from R's random numbers (so
  \code{set.seed} fixes it) and records it in the result.}
\item{bounds}{the lower and the upper bound of every effect in the chosen
  coding (in sum-to-zero the last allele's effect too; the intercept is
  free); no box by default. The simplex needs finite bounds.}
\item{budget}{evaluations of one simplex minimisation; \code{NULL} for 20000.}
\item{threads}{threads to use; \code{NULL} for the processors this process
  may run on (Slurm's allotment inside a job). The results do not depend on
  it.}
\item{coding}{what the allele effects mean: \code{"sum-to-zero"},
  \code{"legacy"} or \code{"reference=LABEL"}; \code{NULL} for sum-to-zero
  with the exact method and legacy with the simplex (its only one).}
\item{test}{what \code{p_two_sided} and \code{p_max_t} test: \code{"effect"}
  (per-effect permutation test) or \code{"raw"} (whole-phenotype shuffle);
  \code{NULL} for effect with the exact method and raw with the simplex (its
  only one).}
\item{rng}{the permutations' random stream: \code{"philox"} (counter-based:
  permutation k of the seed is a function of the two alone and uniform at any
  number of crosses) or \code{"legacy"} (quen's own stream, to reproduce quen
  or a result made before philox); \code{NULL} for philox with the exact
  method and legacy with the simplex (its only one).}
\item{env}{a field trial's environment column (site, year): a factor in the
  model beside the genetic effects. The permutations then stay within its
  levels unless \code{permute_within} says otherwise.}
\item{block}{the block (replicate) column: a factor in the model, nested in
  the environment when \code{env} is given (block 2 of one site is not block 2
  of another).}
\item{covariates}{numeric columns in the model (stand count, flowering date).}
\item{weight}{a column of positive weights for weighted least squares; for
  plot means over n plants give n.}
\item{permute_within}{the column whose levels the permutations stay within
  (exchangeability blocks); \code{"none"} permutes across every cross;
  \code{NULL} for \code{env}'s column. With any of the trial's columns the
  effects are estimated with the trial's terms free, every per-effect test
  keeps them in its reduced model, \code{p_legacy} is \code{NA}, the model's
  \code{r_squared_p_two_sided} is the global F test of the genetic effects
  given the trial's terms, and the trial's estimates are rows of
  \code{effects} of kind \code{"environment"}, \code{"block"} or
  \code{"covariate"}. The exact method only, in sum-to-zero or reference
  coding. With \code{bounds} the box is on the genetic effects with the
  trial's terms free (with \code{maternal}, in reference coding only): with
  a bound active an effect on a bound has no standard error, the tests
  refit the bounded model and \code{gxe} is not made. A cross missing any of these columns is
  dropped.}
\item{by}{a column each of whose levels is analysed on its own: every trait
  becomes one per level, named \code{"yield@north"}, of that level's crosses.}
\item{maternal}{\code{TRUE} for maternal allele effects in the model: the
  first parent (the first two allele columns) is the mother, and each of her
  two alleles adds its maternal effect; rows of \code{effects} of kind
  \code{"maternal"}, named \code{"maternal(S3)"}, coded and tested as the
  allele effects are.}
\item{gxe}{\code{TRUE} (with \code{env}) to test whether the allele effects
  differ between environments: the model gains \code{gxe_f}, \code{gxe_df},
  \code{gxe_residual_df} and \code{gxe_p} (Freedman-Lane, the common allele
  effects' model's residuals permuted), and \code{effects} each
  environment's allele effects, of kind \code{"allele_in_environment"},
  named \code{"S3@north"}, not tested.}
\item{progress}{\code{TRUE} to show, on standard error, the permutations
  done and the time left once a run has taken 2 seconds; by default in an
  interactive session.}
}
\value{
An object of class \code{quen_analysis}, a list of
\item{effects}{a data frame with the columns of \code{quenx}'s
  \code{PREFIX.tsv}: \code{trait}, \code{term}, \code{kind}, \code{allele_1},
  \code{allele_2}, \code{estimate}, \code{se}, \code{bound},
  \code{estimable} (logical), \code{p_legacy}, \code{p_two_sided},
  \code{p_max_t} (family-wise), \code{t}, \code{fixed} (logical); \code{NA}
  where there is no value.}
\item{model}{one row per trait: the columns of \code{PREFIX.model.tsv}
  (crosses used and dropped, rank, parameters, R squared and its p-values,
  residual and total sums of squares, the number of warnings), then the
  phenotype mean and whether the optimum was certified and the per-effect
  tests withheld.}
\item{warnings}{a data frame of \code{trait} and \code{message}, the whole
  text of each warning; each is also signalled as an R warning, its first
  clause and its advice.}
\item{seed}{the seed used.}
\item{settings}{the settings in effect.}
\item{labels}{the allele labels in their order.}
\item{permutation_r_squared}{for each trait, the R squared of every
  permutation.}
}
\details{
Crosses dropped for a missing value or allele are reported by a message
naming their rows. A refused table (a label with a control character, too few
usable crosses, more than 200 alleles) is an R error naming the row and
column; a wrong argument is an R error naming the argument. Messages and
warnings name this function's arguments (\code{budget =},
\code{method = "exact"}), not \code{quenx}'s options.

The errors have class \code{quen_error}, the warnings \code{quen_warning}
(with fields \code{trait} and \code{text}, the whole warning) and the
messages \code{quen_message}, besides \code{error}, \code{warning} or
\code{message} and \code{condition}, so that
\code{tryCatch(..., quen_warning = function(w) ...)} catches them alone.

An interrupt (Ctrl-C, or the Stop button) stops the run within a fraction of
a second, on every thread, and returns nothing; the session goes on as
before.
}
\seealso{\code{\link{quen_formula}}, \code{\link{plot.quen_analysis}}, \code{\link{summary.quen_analysis}},
  \code{\link{read_quenx}}}
\examples{
crosses <- read.csv(system.file("extdata", "crosses.csv", package = "quen"))
fit <- quen_analyse(crosses, permutations = 99, seed = 1, threads = 1)
fit
head(fit$effects)
}
