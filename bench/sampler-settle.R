# Does the adaptation settle within the default burn-in? One chain of the
# adaptive sampler on the bundled example data, its burn-in of 100 x 100
# iterations run in ten pieces: the adapted steps after each piece, and how
# far they moved over the second half. Writes lines to stdout.
#
# Usage: Rscript bench/sampler-settle.R LIB
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[[1]]), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))
cgf <- utils::read.csv(tarnwick_example("alberta_cgf40"))
isolates <- island_isolates(cgf, source = "source", human = "Human",
                            loci = grep("^cj", names(cgf), value = TRUE),
                            drop_missing = TRUE)
table <- unname(isolates$table)
priors <- island_priors()
ng <- length(isolates$sources)
set.seed(1)
state <- NULL
steps <- list()
for (piece in 1:10) {
  invisible(utils::capture.output(run <- tarnwick:::native_chain(
    table, priors$migration, priors$mutation, priors$recombination, diag(1, ng),
    diag(1, ng), 0L, 10L, 100L, state, 4L, "fast", list(adapt_until = 10000L))))
  state <- run$state
  steps[[piece]] <- exp(state$log_step)
}
steps <- do.call(cbind, steps)
colnames(steps) <- paste0("it", seq_len(10) * 1000)
print(round(steps, 3))
change <- abs(log(steps[, 10] / steps[, 5]))
cat(sprintf("largest change of a step over the second half (iterations 5,000 to 10,000): %.0f%%; median %.0f%%\n",
            100 * (exp(max(change)) - 1), 100 * (exp(stats::median(change)) - 1)))
