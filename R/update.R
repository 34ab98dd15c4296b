#' Continue the chains of a fit
#'
#' Continues every chain of a fit from the state and random number stream
#' it stopped in. Continuing is exact: a fit of 300 draws continued by 200
#' is identical to a fit of 500 draws from the same seed, on any
#' [future::plan()] and thread count.
#'
#' @param object A fit from [fit_island()]. It is checked first: a fit
#'   whose chains, states, random number streams, traces, likelihoods or
#'   settings do not agree with each other (a fit changed by hand) stops
#'   with a message naming the part, since continuing it would give a
#'   wrong fit.
#' @param samples Number of recorded draws to add to each chain, at the
#'   fit's current thin; `NULL` adds none.
#' @param target After the `samples`, extend the chains until this target
#'   is met (see [fit_target()]); `NULL` stops after the `samples`. By
#'   default the chains are extended to [fit_target()] when no `samples`
#'   are given.
#' @param threads Threads, as in [fit_island()]: for all the chains side by
#'   side under the sequential plan, for each chain under other plans; by
#'   default all the cores under the sequential plan, else the cores shared
#'   among the chains that run at once.
#' @param verbose Print a line per block of each chain.
#' @param ... Not used.
#' @return The fit with the longer chains. Like [fit_island()] it warns when
#'   the chains have not converged.
#' @examples
#' isolates <- data.frame(
#'   host = rep(c("Human", "Cattle", "Chicken"), each = 6),
#'   a = c(1, 2, 1, 3, 2, 1,  1, 1, 2, 1, 1, 2,  3, 3, 2, 3, 3, 1),
#'   b = c(1, 1, 2, 2, 1, 1,  1, 1, 1, 2, 1, 1,  2, 2, 2, 1, 2, 2)
#' )
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b"), chains = 2, samples = 20,
#'                   burnin = 5, thin = 5, seed = 1, target = NULL)
#' longer <- suppressWarnings(update(fit, samples = 30))
#' longer$settings$samples
#' @importFrom stats update
#' @export
update.tarnwick_fit <- function(object, samples = NULL,
                                target = if (is.null(samples)) fit_target(),
                                threads = NULL, verbose = FALSE, ...) {
  if (...length() > 0L) {
    stop_arg("update() of a fit takes `samples`, `target`, `threads` and ",
             "`verbose`; other arguments are not used.")
  }
  if (!is.null(samples)) samples <- check_count(samples, "samples", lower = 1)
  target <- check_target(target)
  check_flag(verbose, "verbose")
  # Every part a continuation reads, checked against the others: a fit
  # changed by hand would otherwise be continued into a wrong one.
  validate_fit(object, "object", continue = TRUE)
  threads <- chain_threads(threads, length(object$chains))
  if (!is.null(samples) &&
      chain_iterations(object$chains) +
      as.numeric(samples) * object$settings$thin > .Machine$integer.max) {
    stop_arg("`samples` would take the chains past ", .Machine$integer.max,
             " iterations.")
  }

  designs <- list(mutation = object$settings$mutation,
                  recombination = object$settings$recombination)
  # The adaptive sampler's steps travel in each chain's state; its setting
  # says when they freeze, so that a continued burn-in adapts on exactly.
  inputs <- chain_inputs(object$isolates, object$settings$priors, designs,
                         object$case_profile, object$settings$sampler)
  settings_samples <- object$settings$samples
  # As in fit_island(), the session's own stream is left as it was.
  keeping_random_state(with_default_progress({
    run <- new_run(object$chains, inputs, object$sources,
                   object$settings$thin, threads, verbose, "continuing")
    if (!is.null(samples)) run <- continue_chains(run, samples)
    object <- finish_run(object, run, target,
                         round_draws(settings_samples))
  }))
  object$settings["target"] <- list(target)
  warn_unconverged(object)
  object
}
