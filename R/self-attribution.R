#' How well the model recovers the source of isolates of known origin
#'
#' Holds out some isolates of every source, treats them as human cases of
#' unknown origin, fits the island model to the remaining source isolates
#' with [fit_island()], and assigns each held-out isolate to its most
#' probable source. The result compares those assignments with the true
#' sources.
#'
#' The real human cases are left out: they do not enter the likelihood of
#' the source populations, so they would only add to the run time. With
#' `holdout`, one random share of each source is held out in one fit. With
#' `folds`, each source's isolates are split at random into `folds` parts of
#' near-equal size and every part is held out in turn, so every source
#' isolate is assigned once, at the cost of `folds` fits. Every source must
#' keep at least two isolates in each fit. As in [fit_island()], the human
#' label must occur in the `source` column, so that a misspelt label stops
#' rather than making the human cases a source to assess.
#'
#' @section Weights of the sources:
#' With `weights = "shares"` (the default) the held-out isolates are
#' attributed with [attribute_cases()] and assigned by the largest of their
#' [case_probabilities()], which weigh each source by its estimated share
#' among the held-out isolates. Those shares follow the sizes of the
#' sources, so an isolate of a small source is harder to recover than its
#' likelihood alone would suggest, as with real human cases. With
#' `weights = "equal"` every source gets the same weight: an isolate goes to
#' the source under which it is most likely, its probabilities being its
#' likelihoods normalised over the sources and averaged over the recorded
#' iterations. This is how self-attribution accuracy is often reported, and
#' it does not depend on how many isolates each source contributes. Both
#' use the same split and the same fits for a given `seed`.
#'
#' @section Parallel folds:
#' The folds run through [future.apply::future_lapply()], and the chains of
#' each fold's fit through it again, so they run wherever [future::plan()]
#' sends them: on local cores, or as jobs of a batch scheduler with
#' \pkg{future.batchtools}. A nested plan such as
#' `plan(list(tweak(multisession, workers = 2), sequential))` runs two folds
#' at a time, each with its chains one after the other. Every fit and
#' attribution draws its random numbers from its own seed, derived from
#' `seed` before any fold runs, so the result is identical whatever the
#' plan and the number of workers. A worker receives the isolate table of
#' its fold (integer ids, a few bytes per isolate and locus), not the data
#' frame, and returns only the probabilities of its held-out isolates, not
#' the fit. Progress over the folds is reported through \pkg{progressr}.
#'
#' @section Accuracy on the example data:
#' A recipe on `tarnwick_example("alberta_cgf40")`: 800 isolates drawn at
#' random (`set.seed(1); cgf[sample(nrow(cgf), 800), ]`), all 40 loci,
#' `holdout = 0.2`, `drop_missing = TRUE`, two chains of 100 draws with
#' burn-in 20 and thin 20, `seed = 1`. It holds out 113 isolates and assigns
#' 75.2 percent (85) to their own source: cattle 74.1 percent (43 of 58),
#' water 64.7 percent (11 of 17), chicken 81.6 percent (31 of 38); with
#' `weights = "equal"`, 74.3 percent (84), cattle 72.4 percent (42 of 58),
#' the others as before. It runs in about 5 seconds with the chains on two
#' cores (`plan(multisession, workers = 2)`).
#'
#' On all 7,952 isolates, with the same settings but four chains (about 160
#' seconds with the chains on four cores), 87.7 percent of the 1,063
#' held-out isolates are recovered: cattle 94.3 percent (548 of 581),
#' chicken 87.1 percent (291 of 334), water 62.8 percent (93 of 148), the
#' misassigned water isolates going mostly to cattle. With
#' `weights = "equal"` the smallest source gains and the largest loses: 84.5
#' percent (898), cattle 87.4 percent (508), chicken 85.6 percent (286),
#' water 70.3 percent (104).
#'
#' These chains are far shorter than those of a default [fit_island()],
#' which extends its chains until their R-hat and effective sample sizes
#' meet the rule given there; an accuracy to report comes from such
#' chains. The figures here only show what the assessment gives.
#'
#' @inheritParams fit_island
#' @param ... Further arguments to [fit_island()], such as `chains`,
#'   `samples`, `burnin`, `thin` and `drop_missing`; isolates dropped for
#'   missing calls are not assessed.
#' @param holdout Share of each source's isolates to hold out, between 0 and
#'   1 (at least one isolate per source is held out). Ignored when `folds`
#'   is given.
#' @param folds Number of folds, at least 2, or `NULL` for a single holdout.
#' @param seed Seed of the split, of the fits and of the attributions, so
#'   that the whole assessment is reproducible. `NULL` draws one from the
#'   session's random number stream. With a seed, the session's stream is
#'   left as it was.
#' @param weights How the sources are weighed when a held-out isolate is
#'   assigned: `"shares"` by the shares estimated with [attribute_cases()],
#'   `"equal"` all alike, by likelihood alone (see the section below).
#' @param attribution A list of further arguments to [attribute_cases()],
#'   for example `list(draws = 2)`; not used with `weights = "equal"`.
#'
#' @return An object of class `"tarnwick_self_attribution"`, a list with
#' \describe{
#'   \item{`confusion`}{a table of the true source (rows) against the
#'     assigned source (columns) of the held-out isolates.}
#'   \item{`accuracy`}{the share of held-out isolates assigned to their own
#'     source.}
#'   \item{`per_source`}{a data frame with, for each source, the number of
#'     held-out isolates, the number assigned to their own source and that
#'     share (`accuracy`).}
#'   \item{`cases`}{a data frame with one row per held-out isolate: `row`
#'     (its row in `data`), `fold`, `source` (true), `assigned`, and the
#'     probability of each source.}
#'   \item{`sources`, `folds`, `holdout`, `weights`, `seed`, `call`}{the
#'     settings.}
#' }
#'
#' @examples
#' # Three sources with little overlap, so nearly every isolate is recovered,
#' # and two human cases, which the assessment leaves out.
#' isolates <- data.frame(
#'   host = rep(c("Cattle", "Chicken", "Water", "Human"), c(10, 10, 10, 2)),
#'   a = c(rep(1:2, 5), rep(3:4, 5), rep(5:6, 5), 1, 3),
#'   b = c(rep(1, 10), rep(2, 10), rep(3, 10), 1, 2),
#'   c = c(rep(1:2, each = 5), rep(3:4, each = 5), rep(5:6, each = 5), 1, 3)
#' )
#' check <- self_attribution(isolates, source = "host", human = "Human",
#'                           loci = c("a", "b", "c"), chains = 2,
#'                           samples = 20, burnin = 20, thin = 10, seed = 1)
#' check
#' plot(check)
#' # By likelihood alone, as in studies that weigh every source equally.
#' self_attribution(isolates, source = "host", human = "Human",
#'                  loci = c("a", "b", "c"), chains = 2, samples = 20,
#'                  burnin = 20, thin = 10, seed = 1, weights = "equal")
#' @export
self_attribution <- function(data, source, human, loci, st = NULL, ...,
                             holdout = 0.2, folds = NULL, seed = NULL,
                             weights = c("shares", "equal"),
                             attribution = list()) {
  call <- match.call()
  if (missing(weights)) weights <- "shares"
  check_assessment_arguments(data, source, human, weights, attribution)
  if (is.null(folds)) {
    if (!is.numeric(holdout) || length(holdout) != 1L || is.na(holdout) ||
        holdout <= 0 || holdout >= 1) {
      stop_arg("`holdout` must be a share between 0 and 1.")
    }
  } else {
    folds <- check_count(folds, "folds", lower = 2)
  }
  seed <- resolve_seed(seed)
  settings <- split_fit_arguments(list(...))
  # Every fold's fit would warn of more threads than cores; once is enough.
  if (!is.null(settings$fit$threads)) {
    warn_threads(check_count(settings$fit$threads, "threads", lower = 1,
                             upper = 256))
  }

  labels <- source_labels(data[[source]])
  is_source <- !is.na(labels) & labels != human
  if (!any(is_source)) stop_arg("`data` has no source isolates.")
  # A misspelt human label would make the human cases a source, held out
  # and scored like the others.
  check_human_label(labels, human, source)
  # Sources in the order the fit gives them: factor levels, else first
  # appearance.
  present <- unique(labels[is_source])
  if (is.factor(data[[source]])) {
    present <- intersect(levels(data[[source]]), present)
  }
  by_source <- split(which(is_source), factor(labels[is_source], present))
  check_source_sizes(lengths(by_source), source)
  # Missing calls are reported here, once, under the isolates' own labels:
  # the tables of the folds mark held-out isolates as human cases.
  check_missing_sources(data, is_source, labels, present, loci, st,
                        settings$table)

  marker <- ".self_attribution_row"
  data[[marker]] <- seq_len(nrow(data))
  if (is.factor(data[[source]]) && !human %in% levels(data[[source]])) {
    levels(data[[source]]) <- c(levels(data[[source]]), human)
  }
  # The split and the seeds of every fit come from `seed` alone, drawn in
  # this order, so that an assessment can be repeated exactly. The fits
  # themselves reset the generator from those seeds, wherever they run.
  plan <- with_seed(seed, {
    fold <- holdout_folds(by_source, holdout, folds, nrow(data))
    k <- max(fold, na.rm = TRUE)
    list(fold = fold, k = k, seeds = sample.int(.Machine$integer.max, 2L * k))
  })
  train <- data[is_source, , drop = FALSE]
  jobs <- fold_jobs(train, plan, marker, source = source, human = human,
                    loci = loci, st = st, table = settings$table)

  progress <- progressr::progressor(steps = length(jobs))
  results <- future.apply::future_lapply(
    jobs, self_attribution_fold, fit = settings$fit,
    attribution = attribution, weights = weights, marker = marker,
    sources = present, folds = plan$k, progress = progress,
    future.seed = FALSE, future.packages = "tarnwick"
  )
  cases <- do.call(rbind, results)
  cases <- data.frame(row = cases$row, fold = cases$fold,
                      source = labels[cases$row],
                      cases[, -(1:2), drop = FALSE],
                      stringsAsFactors = FALSE, check.names = FALSE)
  sources <- present
  cases <- cases[order(cases$row), , drop = FALSE]
  rownames(cases) <- NULL

  truth <- factor(cases$source, levels = sources)
  confusion <- table(source = truth,
                     assigned = factor(cases$assigned, levels = sources))
  held_out <- as.vector(table(truth))
  correct <- diag(confusion)
  structure(list(
    confusion = confusion,
    accuracy = sum(correct) / sum(confusion),
    per_source = data.frame(source = sources, held_out = held_out,
                            correct = as.vector(correct),
                            accuracy = as.vector(correct) / held_out,
                            stringsAsFactors = FALSE),
    cases = cases,
    sources = sources,
    folds = folds,
    holdout = if (is.null(folds)) holdout else NULL,
    weights = weights,
    seed = seed,
    call = call
  ), class = "tarnwick_self_attribution")
}

# The arguments of self_attribution() that name the data's columns and
# say how held-out isolates are assigned.
check_assessment_arguments <- function(data, source, human, weights,
                                       attribution) {
  if (!is.data.frame(data)) {
    stop_arg("`data` must be a data frame with one row per isolate.")
  }
  check_string(source, "source")
  if (!source %in% names(data)) {
    stop_arg("`source` must name a column of `data`, not ",
             quote_labels(source), ".")
  }
  check_string(human, "human")
  if (!is.character(weights) || length(weights) != 1L ||
      !weights %in% c("shares", "equal")) {
    stop_arg("`weights` must be \"shares\" or \"equal\".")
  }
  if (!is.list(attribution) || is.data.frame(attribution) ||
      (length(attribution) > 0L && is.null(names(attribution))) ||
      any(names(attribution) %in% c("fit", "covariate", "seed", ""))) {
    stop_arg("`attribution` must be a list of named arguments of ",
             "attribute_cases() other than `fit`, `covariate` and `seed`.")
  }
  if ("groups" %in% names(attribution)) {
    stop_arg("`attribution` cannot give `groups`: every held-out isolate is ",
             "assigned to one of the fitted sources, so they are not merged; ",
             "merge the sources in the data instead.")
  }
  unknown <- setdiff(names(attribution), names(formals(attribute_cases)))
  if (length(unknown)) {
    stop_arg("`attribution` names `", unknown[1L], "`, which is not an ",
             "argument of attribute_cases().")
  }
  invisible()
}

# The arguments of self_attribution()'s `...`: those that shape the isolate
# table (handed to island_isolates() once per fold, on the calling side) and
# the fit settings (handed to fit_island() where the fold runs).
split_fit_arguments <- function(dots) {
  named <- names(dots)
  if (length(dots) > 0L && (is.null(named) || any(!nzchar(named)))) {
    stop_arg("Arguments passed on through `...` must be named, as in ",
             "`chains = 2`.")
  }
  table_arguments <- c("missing", "drop_missing")
  fit_arguments <- setdiff(names(formals(fit_island)),
                           c("data", "source", "human", "loci", "st", "...",
                             "seed"))
  unknown <- setdiff(named, c(table_arguments, fit_arguments))
  if (length(unknown)) {
    stop_arg("`", unknown[1L], "` is not an argument of fit_island() or ",
             "island_isolates(), to which self_attribution() passes `...`; ",
             "they take ", paste0("`", c(fit_arguments, table_arguments), "`",
                                  collapse = ", "), ".")
  }
  table <- named %in% table_arguments
  list(table = dots[table], fit = dots[!table])
}

# Stops at source isolates with missing calls, naming their rows in `data`,
# or with `drop_missing` says how many of each source are left out. Human
# cases are not fitted here, so their calls do not matter.
check_missing_sources <- function(data, is_source, labels, sources, loci, st,
                                  table) {
  missing <- if ("missing" %in% names(table)) table$missing else
    eval(formals(island_isolates)$missing)
  if (!is.null(missing) && !is.atomic(missing)) {
    stop_arg("`missing` must be a vector of codes for missing allele calls.")
  }
  drop_missing <- if ("drop_missing" %in% names(table)) table$drop_missing else
    FALSE
  check_flag(drop_missing, "drop_missing")
  loci <- resolve_loci(data, loci)
  if (!is.null(st)) {
    check_string(st, "st")
    check_column(data, st, "st")
  }
  typed <- c(st, loci)
  rows <- which(is_source)
  is_missing <- missing_calls(data[rows, , drop = FALSE], typed, missing)
  report_missing_calls(is_missing, typed, labels[rows], sources, drop_missing,
                       rows = rows)
}

# One job per non-empty fold: the isolate table with that fold's isolates
# marked as human cases, and the two seeds of its fit and attribution. The
# tables are made here, once, so that a worker receives only the integer
# table and the row numbers of its cases, not the caller's data frame.
# Messages about dropped isolates or mixed types are the same for every
# fold and are shown for the first only.
fold_jobs <- function(train, plan, marker, source, human, loci, st, table) {
  fold <- plan$fold[train[[marker]]]
  jobs <- list()
  for (f in seq_len(plan$k)) {
    held <- which(fold == f)
    # Tiny sources split into many folds can leave a fold empty.
    if (length(held) == 0L) next
    relabelled <- train
    relabelled[[source]][held] <- human
    quiet <- length(jobs) > 0L
    isolates <- withCallingHandlers(
      do.call(island_isolates,
              c(list(relabelled, source = source, human = human, loci = loci,
                     st = st), table)),
      # Dropped isolates were reported under their own labels already.
      message = function(m) {
        if (quiet || inherits(m, "tarnwick_dropped_message")) {
          invokeRestart("muffleMessage")
        }
      },
      warning = function(w) if (quiet) invokeRestart("muffleWarning")
    )
    isolates$humans <- isolates$humans[marker]
    jobs[[length(jobs) + 1L]] <- list(
      fold = f, isolates = isolates,
      seeds = plan$seeds[c(2L * f - 1L, 2L * f)]
    )
  }
  jobs
}

# Fits and attributes one fold. Runs on a future worker, so it takes
# everything it needs as arguments and returns only the held-out cases.
self_attribution_fold <- function(job, fit, attribution, weights, marker,
                                  sources, folds, progress) {
  fitted <- withCallingHandlers(
    do.call(fit_island, c(list(job$isolates), fit, list(seed = job$seeds[1L]))),
    tarnwick_threads_warning = function(w) invokeRestart("muffleWarning")
  )
  p <- if (weights == "shares") {
    shares <- do.call(attribute_cases,
                      c(list(fitted, seed = job$seeds[2L]), attribution))
    shares$case_probabilities
  } else {
    likelihood_probabilities(fitted)
  }
  progress(sprintf("fold %d of %d done", job$fold, folds))
  data.frame(row = fitted$humans[[marker]], fold = job$fold,
             assigned = colnames(p)[max.col(p, "first")],
             p[, sources, drop = FALSE], row.names = NULL,
             stringsAsFactors = FALSE, check.names = FALSE)
}

# The probability of each source for each human case when every source has
# the same weight: the case's likelihood under a source over its sum over
# the sources, averaged over the recorded iterations of all chains. Cases
# of one profile share their likelihoods, so the work is done per profile.
likelihood_probabilities <- function(fit) {
  total <- 0
  count <- 0L
  for (chain in fit$chains) {
    store <- chain$hum_lik
    profiles <- seq_len(dim(store)[1L])
    for (k in seq_len(stored_draws(store))) {
      l <- draw_lik(store, k, profiles)
      scaled <- exp(l - l[cbind(profiles, max.col(l, "first"))])
      total <- total + scaled / rowSums(scaled)
      count <- count + 1L
    }
  }
  p <- total / count
  dimnames(p) <- list(NULL, fit$sources)
  p[fit$case_profile, , drop = FALSE]
}

# The fold of every row: NA for rows that are not source isolates; with a
# single holdout, 1 for held-out rows and NA for the others. Stratified by
# source so that every source is assessed and keeps enough isolates.
holdout_folds <- function(by_source, holdout, folds, n) {
  fold <- rep(NA_integer_, n)
  for (label in names(by_source)) {
    rows <- by_source[[label]]
    m <- length(rows)
    largest <- if (is.null(folds)) max(1L, round(holdout * m)) else
      ceiling(m / folds)
    if (m - largest < 2L) {
      stop_arg("source ", quote_labels(label), " has ", m, " isolates; ",
               "holding out ", largest, " would leave fewer than 2 to fit. ",
               "Use a smaller `holdout` or fewer `folds`.")
    }
    if (is.null(folds)) {
      fold[rows[sample.int(m, largest)]] <- 1L
    } else {
      fold[rows] <- sample(rep_len(seq_len(folds), m))
    }
  }
  fold
}

#' @rdname self_attribution
#' @param x A result of `self_attribution()`.
#' @param digits Decimal places of the percentages.
#' @export
print.tarnwick_self_attribution <- function(x, digits = 1L, ...) {
  validate_self_attribution(x)
  n <- sum(x$confusion)
  how <- if (is.null(x$folds)) {
    paste0(format_percent(100 * x$holdout, 0L), "% of each source held out")
  } else {
    paste0(x$folds, " folds, each isolate held out once")
  }
  cat("Self-attribution of ", n, " source isolates (", how, ")\n", sep = "")
  if (identical(x$weights, "equal")) {
    cat("Assigned by likelihood alone, every source weighed equally\n")
  }
  cat("Assigned to their own source: ",
      format_percent(100 * x$accuracy, digits), "% (",
      sum(diag(x$confusion)), " of ", n, ")\n\n", sep = "")
  per <- x$per_source
  shown <- data.frame(held_out = per$held_out, correct = per$correct,
                      accuracy = paste0(format_percent(100 * per$accuracy,
                                                       digits), "%"),
                      row.names = per$source)
  print(shown, right = TRUE)
  cat("\nTrue source (rows) by most probable source (columns):\n")
  print(x$confusion)
  invisible(x)
}

#' @rdname self_attribution
#' @param counts Write the number of isolates in every cell.
#' @return `plot()` gives a `ggplot` object of the confusion matrix: one
#'   tile per true and assigned source, shaded by the share of the true
#'   source's held-out isolates that went to the assigned one. It is
#'   returned, not drawn: print it, or add layers to it.
#' @export
plot.tarnwick_self_attribution <- function(x, counts = TRUE, ...) {
  validate_self_attribution(x)
  check_flag(counts, "counts")
  confusion <- x$confusion
  sources <- rownames(confusion)
  held_out <- rowSums(confusion)
  cells <- data.frame(
    source = factor(rep(sources, times = length(sources)),
                    levels = rev(sources)),
    assigned = factor(rep(sources, each = length(sources)), levels = sources),
    n = as.vector(confusion),
    share = as.vector(confusion) / rep(held_out, times = length(sources))
  )
  p <- ggplot2::ggplot(cells, ggplot2::aes(x = .data$assigned,
                                           y = .data$source,
                                           fill = .data$share)) +
    ggplot2::geom_tile(colour = "white") +
    ggplot2::scale_fill_gradient(low = "grey95", high = "steelblue4",
                                 limits = c(0, 1), labels = function(v) {
                                   paste0(100 * v, "%")
                                 }) +
    ggplot2::labs(x = "Assigned source", y = "True source",
                  fill = "Share of the\ntrue source",
                  # Short lines, so that they fit a small figure (5 x 4 in).
                  title = paste0(format_percent(100 * x$accuracy, 1L),
                                 "% assigned to their own source"),
                  subtitle = paste0(sum(diag(confusion)), " of ",
                                    sum(confusion), " held-out isolates")) +
    ggplot2::coord_equal() +
    theme_tarnwick() +
    ggplot2::theme(panel.grid = ggplot2::element_blank(),
                   axis.text.x = ggplot2::element_text(angle = 30,
                                                       hjust = 1))
  if (counts) {
    p <- p + ggplot2::geom_text(ggplot2::aes(label = .data$n,
                                             colour = .data$share > 0.5),
                                show.legend = FALSE) +
      ggplot2::scale_colour_manual(values = c(`FALSE` = "black",
                                              `TRUE` = "white"))
  }
  p
}
