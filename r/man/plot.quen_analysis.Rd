\name{plot.quen_analysis}
\alias{plot.quen_analysis}
\title{Plot a quen analysis}
\description{
Three panels for one trait, in base graphics, each titled with the trait: the
allele effects with their intervals (estimate +- 1.96 standard errors; filled
red where the family-wise p-value is below 0.05), the pair effects as a
triangular heat map on a continuous blue-white-red scale centred at 0, with
its colour bar (a dot where the family-wise p-value is below 0.05, grey where
the crosses do not determine the pair), and the histogram of the
permutations' R squared with the observed value marked.
}
\usage{\method{plot}{quen_analysis}(x, y = NULL, trait = 1, which = 1:3,
     ask = prod(par("mfcol")) < length(which) && grDevices::dev.interactive(), ...)}
\arguments{
\item{x}{a \code{quen_analysis}.}
\item{y}{not used.}
\item{trait}{the trait to plot, by name or number.}
\item{which}{the panels: 1 allele effects, 2 pair effects, 3 R squared.}
\item{ask}{whether to ask before each new page, as \code{plot.lm} does.}
\item{...}{not used.}
}
\details{
Each panel takes a figure of its own, as \code{plot.lm}'s do: a page each
unless \code{par(mfrow = )} lays out several. The allele labels are written at
the largest size (up to 0.9) at which they do not touch, turned a quarter
where they do not fit across, and never left out: at R's default 480 x 480
device 24 alleles with 6-character labels are all drawn, legibly.
}
\value{\code{x}, invisibly.}
\examples{
crosses <- read.csv(system.file("extdata", "crosses.csv", package = "quen"))
fit <- quen_analyse(crosses, permutations = 99, seed = 1, threads = 1)
plot(fit, which = 2)
old <- par(mfrow = c(1, 3))
plot(fit)
par(old)
}
