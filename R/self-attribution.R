#' How well the model recovers the source of isolates of known origin
#'
#' Holds out some isolates of every source, treats them as human cases of
#' unknown origin, fits the island model to the remaining source isolates
#' with [fit_island()], attributes the held-out isolates with
#' [attribute_cases()], and assigns each to its most probable source (the
#' largest of its [case_probabilities()]). The result compares those
#' assignments with the true sources.
#'
#' The real human cases are left out: they do not enter the likelihood of
#' the source populations, so they would only add to the run time. With
#' `holdout`, one random share of each source is held out in one fit. With
#' `folds`, each source's isolates are split at random into `folds` parts of
#' near-equal size and every part is held out in turn, so every source
#' isolate is assigned once, at the cost of `folds` fits. Every source must
#' keep at least two isolates in each fit.
#'
#' The per-case probabilities weigh each source by its estimated share among
#' the held-out isolates, which follows the sizes of the sources; an isolate
#' of a small source is therefore harder to recover than its likelihood
#' alone would suggest, as with real human cases.
#'
#' What the package reaches on the example data: on 800 isolates drawn at
#' random from `tarnwick_example("alberta_cgf40")` (`set.seed(1)`), with
#' `holdout = 0.2`, `drop_missing = TRUE`, two chains of 100 draws, burn-in
#' 20 and thin 20 (`seed = 1`; about 30 seconds with the chains on two
#' cores), 80 percent of the 109 held-out isolates were assigned to their own
#' source: chicken 88 percent (30 of 34), cattle 79 percent (46 of 58), water
#' 65 percent (11 of 17). On all 7,952 isolates, with the same settings but
#' four chains (about 11 minutes with the chains on four cores), 88 percent
#' of the 1,063 held-out isolates were recovered: cattle 94 percent (548 of
#' 581), chicken 87 percent (291 of 334), water 63 percent (93 of 148), the
#' misassigned water isolates going mostly to cattle. These chains are short;
#' the default chain lengths of [fit_island()] have not been assessed.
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
#' @param attribution A list of further arguments to [attribute_cases()],
#'   for example `list(draws = 2)`.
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
#'   \item{`sources`, `folds`, `holdout`, `seed`, `call`}{the settings.}
#' }
#'
#' @examples
#' # Three sources with little overlap, so nearly every isolate is recovered.
#' isolates <- data.frame(
#'   host = rep(c("Cattle", "Chicken", "Water"), each = 10),
#'   a = c(rep(1:2, 5), rep(3:4, 5), rep(5:6, 5)),
#'   b = c(rep(1, 10), rep(2, 10), rep(3, 10)),
#'   c = c(rep(1:2, each = 5), rep(3:4, each = 5), rep(5:6, each = 5))
#' )
#' check <- self_attribution(isolates, source = "host", human = "Human",
#'                           loci = c("a", "b", "c"), chains = 2,
#'                           samples = 20, burnin = 20, thin = 10, seed = 1)
#' check
#' @export
self_attribution <- function(data, source, human, loci, st = NULL, ...,
                             holdout = 0.2, folds = NULL, seed = NULL,
                             attribution = list()) {
  call <- match.call()
  if (!is.data.frame(data)) {
    stop_arg("`data` must be a data frame with one row per isolate.")
  }
  check_string(source, "source")
  if (!source %in% names(data)) {
    stop_arg("`source` must name a column of `data`, not ",
             quote_labels(source), ".")
  }
  check_string(human, "human")
  if (!is.list(attribution) || is.data.frame(attribution) ||
      (length(attribution) > 0L && is.null(names(attribution))) ||
      any(names(attribution) %in% c("fit", "covariate", "seed", ""))) {
    stop_arg("`attribution` must be a list of named arguments of ",
             "attribute_cases() other than `fit`, `covariate` and `seed`.")
  }
  if (is.null(folds)) {
    if (!is.numeric(holdout) || length(holdout) != 1L || is.na(holdout) ||
        holdout <= 0 || holdout >= 1) {
      stop_arg("`holdout` must be a share between 0 and 1.")
    }
  } else {
    folds <- check_count(folds, "folds", lower = 2)
  }
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  seed <- check_count(seed, "seed", lower = -.Machine$integer.max)

  labels <- as.character(data[[source]])
  is_source <- !is.na(labels) & labels != human
  if (!any(is_source)) stop_arg("`data` has no source isolates.")
  # Sources in the order the fit gives them: factor levels, else first
  # appearance.
  present <- unique(labels[is_source])
  if (is.factor(data[[source]])) {
    present <- intersect(levels(data[[source]]), present)
  }
  by_source <- split(which(is_source), factor(labels[is_source], present))

  marker <- ".self_attribution_row"
  data[[marker]] <- seq_len(nrow(data))
  if (is.factor(data[[source]]) && !human %in% levels(data[[source]])) {
    levels(data[[source]]) <- c(levels(data[[source]]), human)
  }
  # Everything, the fits included, runs inside one seeded scope, so that the
  # session's random numbers are left as they were.
  results <- with_attribution_seed(seed, {
    fold <- holdout_folds(by_source, holdout, folds, nrow(data))
    k <- max(fold, na.rm = TRUE)
    seeds <- sample.int(.Machine$integer.max, 2L * k)
    lapply(seq_len(k), function(f) {
      train <- data[is_source, , drop = FALSE]
      held <- which(fold[is_source] == f)
      # Tiny sources split into many folds can leave a fold empty.
      if (length(held) == 0L) return(NULL)
      train[[source]][held] <- human
      fit <- fit_island(train, source = source, human = human, loci = loci,
                        st = st, ..., seed = seeds[2L * f - 1L])
      shares <- do.call(attribute_cases,
                        c(list(fit, seed = seeds[2L * f]), attribution))
      p <- shares$case_probabilities
      rows <- fit$humans[[marker]]
      data.frame(row = rows, fold = f, source = labels[rows],
                 assigned = colnames(p)[max.col(p, "first")],
                 unname(p[, present, drop = FALSE]),
                 stringsAsFactors = FALSE)
    })
  })
  cases <- do.call(rbind, results)
  sources <- present
  names(cases)[-(1:4)] <- sources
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
    seed = seed,
    call = call
  ), class = "tarnwick_self_attribution")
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
  n <- sum(x$confusion)
  how <- if (is.null(x$folds)) {
    paste0(format_percent(100 * x$holdout, 0L), "% of each source held out")
  } else {
    paste0(x$folds, " folds, each isolate held out once")
  }
  cat("Self-attribution of ", n, " source isolates (", how, ")\n", sep = "")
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
