# Summaries of a fit's posterior that are small enough to store, and the
# comparison of a fit with such a stored summary within Monte Carlo error.
#
# Used by bench/validate-reference.R (which stores the summaries of long
# reference runs), by bench/validate.R (`make validate`) and by
# tests/testthat/test-posterior-agreement.R. Only exported functions of the
# package and of posterior are called, so the code keeps working whatever the
# package's internals become.

# A key of an isolate table: the MD5 of its integers and dimensions, so that
# a comparison can tell that a fit saw the reference's data.
isolate_key <- function(table) {
  file <- tempfile()
  on.exit(unlink(file))
  con <- file(file, "wb")
  writeBin(c(dim(table), as.vector(as.integer(table))), con, size = 4L,
           endian = "little")
  close(con)
  unname(tools::md5sum(file))
}

# The statistics compared, with the MCSE column of each.
validation_statistics <- c(mean = "mcse_mean", q2.5 = "mcse_q2.5",
                           q50 = "mcse_q50", q97.5 = "mcse_q97.5")

# One row per variable of a draws object: posterior mean, sd, the 2.5%, 50%
# and 97.5% quantiles, the MCSE of each, ESS and R-hat (all from posterior,
# over all chains).
summarise_quantities <- function(draws, kind, prefix = "") {
  variables <- posterior::variables(draws)
  rows <- lapply(variables, function(v) {
    x <- posterior::extract_variable_matrix(draws, v)
    q <- stats::quantile(x, c(0.025, 0.5, 0.975), names = FALSE)
    data.frame(
      quantity = paste0(prefix, v), kind = kind,
      mean = mean(x), sd = stats::sd(as.vector(x)),
      q2.5 = q[1], q50 = q[2], q97.5 = q[3],
      mcse_mean = posterior::mcse_mean(x), mcse_sd = posterior::mcse_sd(x),
      mcse_q2.5 = posterior::mcse_quantile(x, 0.025),
      mcse_q50 = posterior::mcse_quantile(x, 0.5),
      mcse_q97.5 = posterior::mcse_quantile(x, 0.975),
      ess_bulk = posterior::ess_bulk(x), ess_tail = posterior::ess_tail(x),
      rhat = posterior::rhat(x),
      stringsAsFactors = FALSE
    )
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# The stored summary of a fit: every reported parameter (the variables of
# as_draws(fit), loglik included) and the overall source shares of
# attribute_cases(), named "share[<source>]".
validation_summary <- function(fit, attribution) {
  out <- rbind(summarise_quantities(posterior::as_draws(fit), "parameter"),
               summarise_quantities(posterior::as_draws(attribution), "share",
                                    prefix = "share["),
               make.row.names = FALSE)
  shares <- out$kind == "share"
  out$quantity[shares] <- paste0(out$quantity[shares], "]")
  out
}

# A stored summary of a run: what was run on which data, and the summary.
# `data_key` is isolate_key() of the fit's isolate table.
validation_record <- function(fit, attribution, name, description, settings,
                              data_key, seconds) {
  list(
    name = name,
    description = description,
    data_key = data_key,
    settings = settings,
    sampler = settings$sampler %||% "fixed",
    iterations = fit$convergence$iterations,
    draws_per_chain = fit$settings$samples,
    chains = length(fit$chains),
    convergence = fit$convergence[c("rhat", "rhat_variable", "ess_bulk",
                                    "ess_bulk_variable", "ess_tail",
                                    "ess_tail_variable")],
    seconds = seconds,
    package_version = as.character(utils::packageVersion("tarnwick")),
    r_version = R.version.string,
    created = format(Sys.time(), "%Y-%m-%d %H:%M:%S UTC", tz = "UTC"),
    summary = validation_summary(fit, attribution)
  )
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Compares a fit (or a stored record of one) with a stored reference record.
# Per quantity and statistic (mean, 2.5%, 50%, 97.5% quantiles) the z-score
# is the difference over the root of the sum of both MCSEs squared. If both
# runs target the same posterior, each z is about standard normal.
#
# An MCSE is itself estimated, and from few effective draws it is too
# small often enough to give |z| of 4 to 6 between runs of one sampler (seen
# in short runs of the small data set, on the slowly mixing mutation
# probabilities). A comparison therefore counts only where both runs have at
# least `min_ess` effective draws of the statistic (bulk ESS for the mean
# and the median, tail ESS for the 2.5% and 97.5% quantiles; posterior's
# authors advise 400 for reliable MCSEs); the others are listed, marked
# `reliable = FALSE`, and left out of the verdict.
#
# Verdict (family-wise error `alpha`, whatever the dependence between the
# comparisons): over the K reliable comparisons it fails when some |z|
# passes the Bonferroni bound qnorm(1 - alpha / (2 K)), or when more of them
# pass |z| > 3 than a Binomial(K, 2 pnorm(-3)) count passes with probability
# alpha / 2. The counts beyond 2 and 3 and the mean of z^2 (about 1 under
# noise, whatever the correlation) are reported beside it.
#
# `fit` is a tarnwick_fit (then `attribution` is its attribute_cases() result,
# made with a seed of its own if not given) or a record from
# validation_record().
compare_to_reference <- function(fit, reference, attribution = NULL,
                                 alpha = 0.01, min_ess = 400,
                                 attribution_seed = 2L) {
  if (inherits(fit, "tarnwick_fit")) {
    key <- isolate_key(fit$isolates$table)
    if (!identical(key, reference$data_key)) {
      stop("The fit's isolate table is not the one of the reference \"",
           reference$name, "\".", call. = FALSE)
    }
    if (is.null(attribution)) {
      attribution <- tarnwick::attribute_cases(fit, seed = attribution_seed)
    }
    candidate <- validation_summary(fit, attribution)
  } else {
    if (!identical(fit$data_key, reference$data_key)) {
      stop("The candidate's isolate table is not the one of the reference \"",
           reference$name, "\".", call. = FALSE)
    }
    candidate <- fit$summary
  }
  ref <- reference$summary
  missing <- setdiff(ref$quantity, candidate$quantity)
  extra <- setdiff(candidate$quantity, ref$quantity)
  if (length(missing) || length(extra)) {
    stop("The candidate and the reference report different quantities: ",
         paste(c(missing, extra), collapse = ", "), ".", call. = FALSE)
  }
  candidate <- candidate[match(ref$quantity, candidate$quantity), ]
  rows <- lapply(names(validation_statistics), function(stat) {
    mcse <- validation_statistics[[stat]]
    se <- sqrt(candidate[[mcse]]^2 + ref[[mcse]]^2)
    difference <- candidate[[stat]] - ref[[stat]]
    # A difference of 0 over an error of 0 (a quantity that does not vary)
    # is agreement; a difference over an error of 0 is not.
    z <- ifelse(se > 0, difference / se, ifelse(difference == 0, 0, Inf))
    ess <- if (stat %in% c("mean", "q50")) "ess_bulk" else "ess_tail"
    reliable <- pmin(ref[[ess]] %||% Inf, candidate[[ess]] %||% Inf) >= min_ess
    data.frame(quantity = ref$quantity, kind = ref$kind, statistic = stat,
               reference = ref[[stat]], candidate = candidate[[stat]],
               reference_mcse = ref[[mcse]], candidate_mcse = candidate[[mcse]],
               z = z, reliable = reliable %in% TRUE, stringsAsFactors = FALSE)
  })
  table <- do.call(rbind, rows)
  table <- table[order(match(table$quantity, ref$quantity)), ]
  rownames(table) <- NULL
  verdict <- agreement_verdict(table$z[table$reliable], alpha)
  verdict$left_out <- sum(!table$reliable)
  verdict$min_ess <- min_ess
  structure(list(table = table, verdict = verdict, reference = reference$name),
            class = "validation_comparison")
}

# The verdict on a set of z-scores (see compare_to_reference()).
agreement_verdict <- function(z, alpha = 0.01) {
  z <- z[!is.na(z)]
  k <- length(z)
  if (k == 0L) stop("No comparison to judge.", call. = FALSE)
  bound <- stats::qnorm(1 - alpha / (2 * k))
  p3 <- 2 * stats::pnorm(-3)
  beyond3 <- sum(abs(z) > 3)
  allowed3 <- stats::qbinom(1 - alpha / 2, k, p3)
  list(
    comparisons = k,
    max_abs_z = max(abs(z)),
    bonferroni_bound = bound,
    beyond2 = sum(abs(z) > 2), expected2 = k * 2 * stats::pnorm(-2),
    beyond3 = beyond3, expected3 = k * p3, allowed3 = allowed3,
    mean_z2 = mean(z^2),
    alpha = alpha,
    pass = max(abs(z)) <= bound && beyond3 <= allowed3
  )
}

format_verdict <- function(v) {
  paste0(
    sprintf(paste0("%s: %d comparisons, max |z| %.2f (Bonferroni bound %.2f at ",
                   "family-wise %g); beyond |z| > 2: %d (noise gives %.1f); ",
                   "beyond |z| > 3: %d (noise gives %.2f, at most %d allowed); ",
                   "mean z^2 %.2f"),
            if (v$pass) "PASS" else "FAIL", v$comparisons, v$max_abs_z,
            v$bonferroni_bound, v$alpha, v$beyond2, v$expected2, v$beyond3,
            v$expected3, v$allowed3, v$mean_z2),
    if (!is.null(v$left_out)) {
      sprintf("; %d left out (ESS below %g)", v$left_out, v$min_ess)
    })
}

print.validation_comparison <- function(x, ...) {
  cat("Agreement with the reference \"", x$reference, "\"\n", sep = "")
  cat(format_verdict(x$verdict), "\n")
  worst <- x$table[order(-abs(x$table$z)), ][seq_len(min(5L, nrow(x$table))), ]
  print(worst, row.names = FALSE, digits = 4)
  invisible(x)
}

# Markdown lines of a summary table (a record's `summary`).
summary_markdown <- function(summary, digits = 4) {
  f <- function(x) formatC(x, digits = digits, format = "g")
  header <- c("| quantity | mean (mcse) | sd | 2.5% (mcse) | 50% (mcse) | 97.5% (mcse) | ESS bulk | ESS tail | R-hat |",
              "|---|---|---|---|---|---|---|---|---|")
  rows <- sprintf("| %s | %s (%s) | %s | %s (%s) | %s (%s) | %s (%s) | %.0f | %.0f | %.4f |",
                  summary$quantity, f(summary$mean), f(summary$mcse_mean),
                  f(summary$sd), f(summary$q2.5), f(summary$mcse_q2.5),
                  f(summary$q50), f(summary$mcse_q50), f(summary$q97.5),
                  f(summary$mcse_q97.5), summary$ess_bulk, summary$ess_tail,
                  summary$rhat)
  c(header, rows)
}

# Markdown lines of a comparison: the verdict, the counted comparisons with
# the largest |z| (all of them with `all = TRUE`), and those left out.
comparison_markdown <- function(comparison, all = FALSE, top = 10L) {
  t <- comparison$table
  left_out <- t[!t$reliable, ]
  t <- t[order(!t$reliable, -abs(t$z)), ]
  if (!all) t <- t[seq_len(min(top, sum(t$reliable))), ]
  f <- function(x) formatC(x, digits = 4, format = "g")
  c(paste0("**", format_verdict(comparison$verdict), "**"), "",
    "| quantity | statistic | reference (mcse) | candidate (mcse) | z |",
    "|---|---|---|---|---|",
    sprintf("| %s | %s | %s (%s) | %s (%s) | %.2f%s |", t$quantity, t$statistic,
            f(t$reference), f(t$reference_mcse), f(t$candidate),
            f(t$candidate_mcse), t$z, ifelse(t$reliable, "", " (left out: ESS)")),
    if (nrow(left_out)) {
      c("", paste0("Left out (ESS below ", comparison$verdict$min_ess, " in a run): ",
                   paste(left_out$quantity, left_out$statistic, collapse = ", "), "."))
    })
}
