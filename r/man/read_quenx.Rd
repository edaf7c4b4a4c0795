\name{read_quenx}
\alias{read_quenx}
\title{Read quenx's outputs}
\description{
Reads \code{PREFIX.tsv}, \code{PREFIX.model.tsv} (of a table run) and
\code{PREFIX.json} as \code{quenx} wrote them into a \code{quen_analysis}.
Numbers are read to the doubles their text was written for, so that
\code{quen_analyse} on the same data, options and seed gives the same
\code{effects} and \code{model}, bit for bit. A run on quen's numeric data
format (one trait, alleles numbered) is given the layout of a table run's,
its trait named \code{phenotype}.
}
\usage{read_quenx(prefix)}
\arguments{\item{prefix}{the prefix given to \code{quenx --out}.}}
\value{An object of class \code{quen_analysis}; quenx's files do not keep the
R squared of each permutation, so \code{permutation_r_squared} is \code{NULL}
and \code{plot} leaves that histogram empty.}
\seealso{\code{\link{quen_analyse}}}
\examples{
\dontrun{
# after: quenx --seed 1 --out run crosses.csv
fit <- read_quenx("run")
summary(fit)
}
}
