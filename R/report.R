#' Write an HTML report of a source attribution
#'
#' One call turns a fit into one self-contained HTML file to share: every
#' figure, style and script is inside the file, so it opens offline and
#' makes no request to other sites. It holds
#'
#' * the data: isolates and distinct types per source, the human cases, the
#'   isolates left out and why, the loci;
#' * the model and its settings: priors, designs, chains, thinning, seed,
#'   package version and the call that made the fit;
#' * convergence: the verdict in words, a table of R-hat and bulk and tail
#'   effective sample size per parameter against the rule of [fit_island()],
#'   rank plots, and R-hat and ESS along the run;
#' * the shares of the sources overall and per level of `covariate` (a
#'   table with the cases per level, and a figure), and of the grouped
#'   sources when `groups` is given;
#' * per-case results from [case_probabilities()], as a sortable, searchable
#'   table when \pkg{DT} is installed (a static one otherwise), novel
#'   profiles marked;
#' * self-attribution, when its result is given.
#'
#' A fit that breaks the convergence rule still gets its report, with the
#' verdict at the top in words and in the subtitle of every share plot; the
#' function also warns, once.
#'
#' The report is made with \pkg{rmarkdown} from a template that ships with
#' the package. To change it, copy it
#' (`rmarkdown::draft("my-report.Rmd", template = "attribution-report",
#' package = "tarnwick")`, or from the path
#' `system.file("rmarkdown", "templates", "attribution-report", "skeleton",
#' "skeleton.Rmd", package = "tarnwick")`), edit the copy and give it as
#' `template`: it receives everything computed here as `params$report` (see
#' the comments at its top), and the fit as `params$report$fit`.
#'
#' The shares come from [attribute_cases()] with `seed` and the arguments in
#' `attribution`. Unless `attribution` sets `draws`, the report keeps as few
#' draws of the shares per recorded iteration (at most 5, the default of
#' [attribute_cases()]) as give at least 4,000 draws in all: a default fit
#' records up to 4,000 iterations, so one draw each, which is plenty for
#' medians and 95% intervals. The report states the settings it used, so
#' that its numbers can be reproduced. The shares of grouped sources are
#' the fitted sources' draws summed, so `groups` costs no further sampling.
#'
#' On a fit of all 7,871 bundled isolates that keep their calls (4 chains of
#' 1,000 draws), the report took 13 seconds, and 37 with the 15 years as
#' levels (`covariate = "year"`, most of it in [attribute_cases()]).
#'
#' @param fit A fit from [fit_island()].
#' @param file Path of the HTML file to write.
#' @param covariate `NULL`, or the name (or names) of columns of the human
#'   cases for shares per level, as in [attribute_cases()].
#' @param groups `NULL`, or a named list of sources to report together, as
#'   in [attribute_cases()]; the report then shows the shares of the groups
#'   besides those of the fitted sources.
#' @param self_attribution `NULL`, or a result of [self_attribution()] to
#'   report.
#' @param seed Seed of the attributions; `NULL` takes the fit's seed.
#' @param attribution A list of further arguments to [attribute_cases()]
#'   (`prior`, `draws`, `thin`, `burnin`).
#' @param interval Probability of the credible intervals.
#' @param title Title of the report.
#' @param template Path of an R Markdown template; by default the package's.
#' @param quiet Render without the progress of \pkg{knitr} and pandoc.
#'
#' @return The path of the report, invisibly.
#' @seealso [fit_island()], [attribute_cases()], [case_probabilities()],
#'   [self_attribution()]; on the command line, [`tarnwick report`][tarnwick-cli].
#' @examples
#' isolates <- data.frame(
#'   host = rep(c("Cattle", "Chicken", "Human"), each = 12),
#'   period = rep(c("2004-2010", "2011-2018"), 18),
#'   a = c(rep(1:2, 6), rep(3:4, 6), rep(c(1, 2, 1, 3), 3)),
#'   b = c(rep(1:3, 4), rep(4:6, 4), rep(1:4, 3)),
#'   c = c(rep(1, 12), rep(2, 12), rep(c(1, 1, 1, 2), 3))
#' )
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b", "c"), chains = 2, samples = 50,
#'                   burnin = 20, thin = 10, seed = 1, target = NULL)
#' \donttest{
#' if (rmarkdown::pandoc_available()) {
#'   # These short chains have not converged: the report says so at the top.
#'   report <- attribution_report(fit, tempfile(fileext = ".html"),
#'                                covariate = "period")
#'   # browseURL(report)
#' }
#' }
#' @export
attribution_report <- function(fit, file = "attribution-report.html",
                               covariate = NULL, groups = NULL,
                               self_attribution = NULL, seed = NULL,
                               attribution = list(), interval = 0.95,
                               title = "Source attribution report",
                               template = NULL, quiet = TRUE) {
  if (!inherits(fit, "tarnwick_fit")) {
    stop_arg("`fit` must be a fit from fit_island().")
  }
  check_string(file, "file")
  check_string(title, "title")
  check_flag(quiet, "quiet")
  attribution_interval(interval)
  if (!is.null(self_attribution) &&
      !inherits(self_attribution, "tarnwick_self_attribution")) {
    stop_arg("`self_attribution` must be NULL or a result of ",
             "self_attribution().")
  }
  if (!is.list(attribution) || (length(attribution) &&
      (is.null(names(attribution)) ||
       !all(names(attribution) %in% c("prior", "draws", "thin", "burnin"))))) {
    stop_arg("`attribution` must be a list of arguments of attribute_cases() ",
             "among `prior`, `draws`, `thin` and `burnin`.")
  }
  if (is.null(template)) template <- report_template()
  check_string(template, "template")
  if (!file.exists(template)) {
    stop_arg("`template` names no file: ", quote_labels(template), ".")
  }
  for (package in c("rmarkdown", "knitr")) {
    if (!requireNamespace(package, quietly = TRUE)) {
      stop_arg("Writing the report needs the package ", package, ".")
    }
  }
  if (!rmarkdown::pandoc_available("1.12.3")) {
    stop_arg("Writing the report needs pandoc (1.12.3 or later), which was ",
             "not found; see rmarkdown::pandoc_available().")
  }
  out_dir <- dirname(file)
  if (!dir.exists(out_dir)) {
    stop_arg("The folder of `file` does not exist: ", quote_labels(out_dir),
             ".")
  }

  # The one warning of the report; the attributions below would repeat it.
  status <- warn_unconverged(fit)
  if (is.null(seed)) seed <- fit$seed
  report <- report_contents(fit, status, covariate = covariate,
                            groups = groups,
                            self_attribution = self_attribution, seed = seed,
                            attribution = attribution, interval = interval,
                            title = title)

  # The template is knitted in a folder of its own: the installed package
  # may be read-only, and the figures must not land next to the output.
  work <- tempfile("tarnwick-report-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  input <- file.path(work, "report.Rmd")
  file.copy(template, input)
  output <- file.path(normalizePath(out_dir), basename(file))
  rendered <- rmarkdown::render(
    input, output_file = basename(output), output_dir = work,
    intermediates_dir = work, knit_root_dir = work,
    params = list(report = report), envir = new.env(parent = globalenv()),
    quiet = quiet
  )
  if (!file.copy(rendered, output, overwrite = TRUE)) {
    stop_arg("Could not write the report to ", quote_labels(output), ".")
  }
  invisible(output)
}

# The package's template of the report.
report_template <- function() {
  system.file("rmarkdown", "templates", "attribution-report", "skeleton",
              "skeleton.Rmd", package = "tarnwick", mustWork = TRUE)
}

# Everything the template shows, computed here so that the template only
# lays it out (and a copy of it can lay it out differently): the fit, the
# verdict, the tables of the data, the settings and the diagnostics, the
# attributions and the per-case results.
report_contents <- function(fit, status, covariate = NULL, groups = NULL,
                            self_attribution = NULL, seed = fit$seed,
                            attribution = list(), interval = 0.95,
                            title = "Source attribution report") {
  settings <- report_attribution_settings(fit, attribution, seed)
  attribute <- function(covariate, groups) {
    shares <- withCallingHandlers(
      do.call(attribute_cases, c(list(fit, covariate = covariate,
                                      groups = groups), settings)),
      tarnwick_convergence_warning = function(w) invokeRestart("muffleWarning")
    )
    # The share plots read the verdict for their subtitle.
    shares$convergence <- status
    shares
  }
  # Checked before the long work.
  if (!is.null(groups)) attribution_groups(groups, fit$sources)
  overall <- attribute(NULL, NULL)
  by_level <- if (!is.null(covariate)) attribute(covariate, NULL)
  grouped <- if (!is.null(groups)) {
    list(overall = group_attribution(overall, groups),
         by_level = if (!is.null(by_level)) group_attribution(by_level, groups))
  }
  cases <- case_probabilities(if (is.null(by_level)) overall else by_level)
  list(
    title = title,
    fit = fit,
    status = status,
    verdict = report_verdict(status),
    data = report_data(fit),
    settings = report_settings(fit),
    attribution_call = report_attribution_call(settings, covariate, groups),
    diagnostics = report_diagnostics(fit),
    path = convergence_path(fit),
    draws_per_chain = fit_draws_per_chain(fit),
    interval = interval,
    overall = overall,
    by_level = by_level,
    grouped = grouped,
    cases = report_cases(cases, fit),
    case_probabilities = cases,
    self_attribution = self_attribution,
    version = as.character(utils::packageVersion("tarnwick")),
    r_version = R.version.string,
    date = format(Sys.time(), "%Y-%m-%d %H:%M %Z")
  )
}

# The shares of an attribution of the fitted sources with `groups` summed
# draw by draw. The shares sampler runs on the fitted sources whatever the
# groups, so this is what attribute_cases() gives with the same groups and
# seed, without sampling again. Only the shares are summed (and the mean
# per-case probabilities, whose sums are exact); the per-case intervals are
# left out.
group_attribution <- function(x, groups) {
  reported <- attribution_groups(groups, x$fitted_sources)
  members <- lapply(reported, match, x$sources)
  sum_named <- function(m) {
    out <- sum_columns(m, members)
    dimnames(out) <- list(rownames(m), names(reported))
    out
  }
  x$shares <- lapply(x$shares, sum_named)
  x$case_probabilities <- sum_named(x$case_probabilities)
  x$case_intervals <- NULL
  x$sources <- names(reported)
  x$groups <- reported
  x
}

# The arguments of attribute_cases() the report uses: the caller's, with
# enough draws of the shares for at least 4,000 in all (at most the default
# 5 per recorded iteration) when the caller does not say.
report_attribution_settings <- function(fit, attribution, seed) {
  if (is.null(attribution$draws)) {
    recorded <- sum(vapply(fit$chains, function(chain) {
      stored_draws(chain$hum_lik)
    }, numeric(1)))
    attribution$draws <- as.integer(min(5, max(1, ceiling(4000 / recorded))))
  }
  c(attribution, list(seed = seed))
}

# The call of attribute_cases() behind the shares, as text for the report.
report_attribution_call <- function(settings, covariate, groups) {
  arguments <- c(list(quote(fit)),
                 if (!is.null(covariate)) list(covariate = covariate),
                 if (!is.null(groups)) list(groups = groups), settings)
  deparse1(as.call(c(list(as.name("attribute_cases")), arguments)),
           width.cutoff = 70L)
}

# The verdict on convergence in words: whether the fit meets the rule, and
# if not, which parameter is worst and what to do.
report_verdict <- function(status) {
  rule <- convergence_rule
  number <- function(x, digits) {
    if (is.na(x)) "not available" else formatC(x, digits = digits, format = "f")
  }
  detail <- paste0(
    "worst R-hat ", number(status$rhat, 3), " (", status$rhat_variable,
    "), smallest bulk ESS ", number(status$ess_bulk, 0), " (",
    status$ess_bulk_variable, "), smallest tail ESS ",
    number(status$ess_tail, 0), " (", status$ess_tail_variable, ")")
  if (isTRUE(status$reached)) {
    list(reached = TRUE, headline = "Converged",
         text = paste0("Every parameter meets the rule (R-hat at most ",
                       rule$rhat, ", bulk and tail ESS at least ", rule$ess,
                       "): ", detail, "."))
  } else {
    list(reached = FALSE, headline = "Not converged: do not rely on these numbers",
         text = paste0("The chains break the rule (R-hat at most ", rule$rhat,
                       ", bulk and tail ESS at least ", rule$ess, "): ",
                       detail, ". The shares and per-case results below ",
                       "come from chains that have not settled; continue ",
                       "the chains (update() in R) and make the report ",
                       "again."))
  }
}

# The data of the fit: one row per group with its isolates and distinct
# types, the isolates left out, and the loci.
report_data <- function(fit) {
  counts <- fit$isolates$counts
  types <- fit$isolates$source_types
  groups <- data.frame(
    group = names(counts),
    role = c("human cases", rep("source", length(counts) - 1L)),
    isolates = as.vector(counts),
    types = c(length(unique(fit$case_profile)),
              as.vector(types[fit$sources])),
    stringsAsFactors = FALSE)
  names(groups)[4L] <- "distinct types"
  list(groups = groups,
       dropped = fit$isolates$dropped,
       loci = fit$isolates$loci,
       st = fit$isolates$columns$st,
       source_column = fit$isolates$columns$source)
}

# Settings of the fit as a two-column table, with the call.
report_settings <- function(fit, describe_design = report_design) {
  s <- fit$settings
  priors <- s$priors
  conv <- fit$convergence
  reason <- c(converged = "the chains met the rule",
              max_seconds = "the time budget was spent",
              max_iterations = "the iteration budget was spent",
              samples = "a fixed run of the draws asked for")
  rows <- c(
    Chains = length(fit$chains),
    `Draws kept per chain` = fit_draws_per_chain(fit),
    `Burn-in` = paste0(format_count(s$burnin * s$burnin_thin), " iterations"),
    `Spacing of the kept draws` = paste0("one every ", format_count(s$thin),
                                         " iterations"),
    `Iterations per chain` = format_count(unname(
      fit$chains[[1L]]$evolution[nrow(fit$chains[[1L]]$evolution), "iteration"])),
    `The run stopped because` = if (!is.null(conv$reason) &&
                                    conv$reason %in% names(reason)) {
      reason[[conv$reason]]
    } else {
      "not recorded"
    },
    `Prior of the migration weights` = paste0("Gamma(", priors$migration,
                                              ", 1) each"),
    `Prior of the mutation coefficients` = paste0(
      "Gamma shapes ", paste(priors$mutation, collapse = ", "),
      " (new allele, not new)"),
    `Prior of the recombination coefficients` = paste0(
      "Gamma shapes ", paste(priors$recombination, collapse = ", "),
      " (from the pool, inherited)"),
    `Mutation design` = describe_design(s$mutation),
    `Recombination design` = describe_design(s$recombination),
    Seed = fit$seed,
    `Threads per chain` = if (is.null(s$threads)) "not recorded" else s$threads
  )
  list(table = data.frame(setting = names(rows), value = unname(rows),
                          stringsAsFactors = FALSE),
       call = if (is.null(fit$call)) "not recorded" else
         paste(deparse(fit$call, width.cutoff = 70L), collapse = "\n"))
}

# A design matrix in words when it is one of the named designs.
report_design <- function(design) {
  if (is.null(design)) return("not recorded")
  ng <- nrow(design)
  if (ncol(design) == ng && all(design == diag(1, ng))) {
    return("per source (one probability per source)")
  }
  if (ncol(design) == 1L && all(design == design[1L])) {
    return("shared (one probability for all sources)")
  }
  paste0("a matrix of ", ncol(design), " coefficients: ",
         paste(rownames(design), apply(design, 1L, paste, collapse = " "),
               sep = " = ", collapse = "; "))
}

format_count <- function(x) {
  format(x, big.mark = ",", scientific = FALSE, trim = TRUE)
}

# R-hat and ESS of every parameter with whether it meets the rule; the
# parameters the design fixes have nothing to diagnose and are named apart.
report_diagnostics <- function(fit) {
  d <- chain_diagnostics(fit$chains)
  rule <- convergence_rule
  d$meets <- !is.na(d$rhat) & d$rhat <= rule$rhat &
    !is.na(d$ess_bulk) & d$ess_bulk >= rule$ess &
    !is.na(d$ess_tail) & d$ess_tail >= rule$ess
  variables <- setdiff(colnames(fit$chains[[1L]]$evolution),
                       c("iteration", "loglik"))
  list(table = d, fixed = setdiff(variables, d$variable), rule = rule)
}

# The per-case results as the report shows them: the cases' own columns
# (without the allele calls), the most probable source and its probability,
# each source's probability and whether the profile is novel.
report_cases <- function(cases, fit) {
  sources <- attr(cases, "sources")
  p <- as.matrix(as.data.frame(cases)[sources])
  top <- max.col(p, "first")
  own <- setdiff(names(fit$humans), c(fit$isolates$loci,
                                      fit$isolates$columns$source))
  own <- intersect(own, names(cases))
  out <- data.frame(cases[own], check.names = FALSE, stringsAsFactors = FALSE)
  if (ncol(out) == 0L) out <- data.frame(case = seq_len(nrow(p)))
  out$`most probable` <- sources[top]
  out$probability <- round(p[cbind(seq_len(nrow(p)), top)], 3)
  for (source in sources) out[[source]] <- round(p[, source], 3)
  out$novel <- cases$novel
  out$`differing loci` <- cases$differing_loci
  rownames(out) <- NULL
  out
}
