# `make validate`: runs a candidate sampler on each validation data set and
# compares its posterior (every reported parameter and the overall source
# shares) with the stored long runs of the fixed sampler
# (bench/validate-reference.R) within Monte Carlo error; writes a report,
# by default bench/results/validation/DATE-validate.md (DATE-validate-SAMPLER.md
# for a sampler other than the fixed one), and fails when a verdict fails.
#
# Usage: Rscript bench/validate.R LIB
# Environment:
#   VALIDATE_SAMPLER   the candidate sampler (default "adaptive", the
#                      default of fit_island())
#   VALIDATE_SEED      seed of the candidate fits and their attribution
#                      (default 2; the references used 1)
#   VALIDATE_DATASETS  comma-separated data sets (default small,alberta,mlst)
#   VALIDATE_TARGET    "fixed" (default): the candidate runs the lengths of
#                      bench/validate-data.R; "default": it runs to
#                      fit_target(), as a user's fit would
#   VALIDATE_WORKERS   future workers, one chain each (default 4)
#   VALIDATE_OUTPUT    the report written
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))
source(file.path("bench", "validate-data.R"))
source(file.path("bench", "validate-compare.R"))

setting <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (nzchar(value)) value else default
}
sampler <- setting("VALIDATE_SAMPLER", "adaptive")
# The arguments of fit_island() that choose the candidate sampler.
sampler_arguments <- list(sampler = sampler)
seed <- as.integer(setting("VALIDATE_SEED", "2"))
datasets <- strsplit(setting("VALIDATE_DATASETS", paste(validation_datasets, collapse = ",")),
                     ",", fixed = TRUE)[[1]]
target_mode <- setting("VALIDATE_TARGET", "fixed")
workers <- as.integer(setting("VALIDATE_WORKERS", "4"))
references <- file.path("bench", "results", "validation")
output <- setting("VALIDATE_OUTPUT", file.path(references, paste0(
  format(Sys.Date()), "-validate", if (sampler != "fixed") paste0("-", sampler), ".md")))
future::plan(future::multisession, workers = workers)

commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE,
                           stderr = FALSE), error = function(e) "unknown", warning = function(w) "unknown")
results <- lapply(datasets, function(name) {
  reference <- readRDS(file.path(references, paste0("reference-", name, ".rds")))
  run <- validation_settings(name)$candidate
  isolates <- validation_isolates(name)
  message(format(Sys.time(), tz = "UTC"), " candidate ", sampler, " on ", name)
  began <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(
    do.call(fit_island, c(list(isolates, chains = run$chains, samples = run$samples,
                               burnin = run$burnin, thin = run$thin, seed = seed,
                               threads = 1,
                               target = if (target_mode == "default") fit_target()),
                          sampler_arguments)),
    tarnwick_convergence_warning = function(w) invokeRestart("muffleWarning")
  )
  fitted <- proc.time()[["elapsed"]] - began
  attribution <- suppressWarnings(attribute_cases(fit, seed = seed))
  comparison <- compare_to_reference(fit, reference, attribution)
  message("  ", format_verdict(comparison$verdict))
  list(name = name, reference = reference, comparison = comparison, fit_seconds = fitted,
       iterations = fit$convergence$iterations, chains = length(fit$chains),
       draws = fit$settings$samples, convergence = fit$convergence)
})
future::plan(future::sequential)

passed <- vapply(results, function(r) r$comparison$verdict$pass, logical(1))
lines <- c(
  paste0("# Posterior validation: the ", sampler, " sampler against the fixed sampler's reference runs"),
  "",
  sprintf("Run %s at commit %s with tarnwick %s on %s; candidate seed %d, plan(multisession, workers = %d), one thread per chain; candidate run %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), commit,
          as.character(utils::packageVersion("tarnwick")), R.version.string, seed, workers,
          if (target_mode == "default") "to the default fit_target()" else "of fixed length"),
  "",
  "Each reported parameter (the variables of `as_draws(fit)`, `loglik` included) and each overall source share of `attribute_cases()` is compared with the reference by its mean and its 2.5%, 50% and 97.5% quantiles: z = (candidate - reference) / sqrt(mcse_candidate^2 + mcse_reference^2), the MCSEs from `posterior::mcse_mean()` and `mcse_quantile()`. A comparison counts where both runs have at least 400 effective draws of the statistic (bulk ESS for mean and median, tail ESS for the outer quantiles), below which an MCSE is not to be trusted. A data set passes when the largest counted |z| stays below the Bonferroni bound for the number of counted comparisons (family-wise error 1%) and no more of them pass |z| > 3 than a binomial count of noise passes with probability 0.5%.",
  "",
  paste0("**Overall: ", if (all(passed)) "PASS" else "FAIL", "** (", sum(passed), " of ",
         length(passed), " data sets pass)."),
  "",
  "| data set | candidate run | fit time | smallest ESS (bulk) | verdict |",
  "|---|---|---|---|---|",
  vapply(results, function(r) {
    sprintf("| %s | %d chains x %s iterations, %d draws | %.1f min | %.0f | %s, max abs z %.2f of bound %.2f, %d beyond 3 |",
            r$name, r$chains, format(r$iterations, big.mark = ","), r$draws,
            r$fit_seconds / 60, r$convergence$ess_bulk,
            if (r$comparison$verdict$pass) "PASS" else "FAIL",
            r$comparison$verdict$max_abs_z, r$comparison$verdict$bonferroni_bound,
            r$comparison$verdict$beyond3)
  }, character(1)),
  ""
)
for (r in results) {
  ref <- r$reference
  lines <- c(lines,
    paste0("## ", r$name), "",
    paste0("Data: ", ref$description, "."),
    sprintf("Reference: fixed sampler, %d chains x %s iterations (%d draws each, seed %d), made %s; smallest ESS (bulk) %.0f.",
            ref$chains, format(ref$iterations, big.mark = ","), ref$draws_per_chain,
            ref$settings$seed, ref$created, min(ref$summary$ess_bulk)),
    "", comparison_markdown(r$comparison), "")
}
dir.create(dirname(output), recursive = TRUE, showWarnings = FALSE)
writeLines(lines, output)
message("Wrote ", output)
if (!all(passed)) quit(status = 1)
