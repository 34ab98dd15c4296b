# How the chains of a fit are run: in pieces of native work, each piece
# continuing its chain exactly from the state and random number stream the
# last one ended in, so that a chain run in any number of pieces is the
# chain run whole. Pieces of all chains run in rounds through future.apply;
# between rounds the session reports progress and checks the convergence
# target.

# The one call of the native chain routine. `start` is NULL for a fresh
# chain (drawn from the priors at iteration 0) or the `state` a piece
# ended in.
native_chain <- function(inputs, samples, burnin, thin, start, threads) {
  .Call("_tarnwick_island_chain", inputs$table, inputs$priors$migration,
        inputs$priors$mutation, inputs$priors$recombination,
        inputs$mutation_design, inputs$recombination_design,
        as.integer(samples), as.integer(burnin), as.integer(thin), start,
        as.integer(threads), "fast", PACKAGE = "tarnwick")
}

# What the native routine needs, as plain values that travel to workers.
chain_inputs <- function(isolates, priors, designs, case_profile) {
  list(table = unname(isolates$table), priors = unclass(priors),
       mutation_design = unname(designs$mutation),
       recombination_design = unname(designs$recombination),
       case_profile = case_profile)
}

# The random number stream each chain starts from: the streams that
# future.apply gives the elements of a call with `future.seed = seed`, so
# that a fit run in pieces starts its chains where one run over the chains
# did.
chain_seeds <- function(seed, chains) {
  session <- random_state()
  on.exit(restore_random_state(session), add = TRUE)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  stream <- get(".Random.seed", envir = globalenv())
  seeds <- vector("list", chains)
  for (k in seq_len(chains)) {
    seeds[[k]] <- parallel::nextRNGSubStream(stream)
    stream <- parallel::nextRNGStream(stream)
  }
  seeds
}

# One piece of one chain. Runs on a future worker, whose random number
# state future.apply has set to the stream the chain ended its last piece
# in; the stream it ends in is handed back for the next piece.
run_piece <- function(start, inputs, samples, burnin, thin, threads) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  began <- proc.time()[["elapsed"]]
  console <- capture_console(
    result <- native_chain(inputs, samples, burnin, thin, start, threads)
  )
  seconds <- proc.time()[["elapsed"]] - began
  # Kept once per distinct profile before it leaves the worker.
  list(hum_lik = store_hum_lik(result$hum_lik, inputs$case_profile,
                               nrow(inputs$mutation_design)),
       evolution = result$evolution, accept = result$accept,
       state = result$state,
       random = get0(".Random.seed", envir = globalenv(), inherits = FALSE),
       console = console, seed = seed, seconds = seconds)
}

# One round: a piece of every chain, each continuing from where it stopped
# (or fresh, for chains that have not started).
run_round <- function(chains, inputs, samples, burnin, thin, threads) {
  starts <- lapply(chains, function(chain) chain$state)
  seeds <- lapply(chains, function(chain) chain$random)
  future.apply::future_lapply(
    starts, run_piece, inputs = inputs, samples = samples, burnin = burnin,
    thin = thin, threads = threads, future.seed = seeds,
    future.packages = "tarnwick"
  )
}

# A chain with a piece appended: the piece's first trace row repeats the
# state the chain ended in, so it is dropped; acceptance counts add up.
join_piece <- function(chain, piece, sources) {
  if (is.null(chain$evolution)) {
    return(label_chain(piece, sources))
  }
  ng <- length(sources)
  old <- stored_draws(chain$hum_lik)
  new <- stored_draws(piece$hum_lik)
  chain$hum_lik <- array(c(chain$hum_lik, piece$hum_lik),
                         dim = c(dim(chain$hum_lik)[1L], ng, old + new),
                         dimnames = list(NULL, sources, NULL))
  evolution <- piece$evolution[-1L, , drop = FALSE]
  colnames(evolution) <- colnames(chain$evolution)
  chain$evolution <- rbind(chain$evolution, evolution)
  chain$accept <- chain$accept + piece$accept
  chain$state <- piece$state
  chain$random <- piece$random
  chain$seconds <- chain$seconds + piece$seconds
  chain
}

# A chain that keeps every second stored draw, ending with the last one, so
# that the kept draws are evenly spaced at twice the thin.
halve_draws <- function(chain) {
  n <- stored_draws(chain$hum_lik)
  keep <- rev(seq.int(n, 1L, by = -2L))
  chain$hum_lik <- chain$hum_lik[, , keep, drop = FALSE]
  chain$evolution <- chain$evolution[c(1L, keep + 1L), , drop = FALSE]
  chain
}

# Splits `n` into at most `k` nearly equal positive parts.
split_count <- function(n, k) {
  if (n <= 0L) return(integer(0))
  k <- min(k, n)
  parts <- rep(n %/% k, k)
  extra <- n %% k
  if (extra > 0L) parts[seq_len(extra)] <- parts[seq_len(extra)] + 1L
  as.integer(parts)
}

# The state of a run of the chains between rounds, with its reports.
new_run <- function(chains, inputs, sources, thin, threads, verbose, phase) {
  list(chains = chains, inputs = inputs, sources = sources, thin = thin,
       threads = threads, verbose = verbose, began = proc.time()[["elapsed"]],
       phase = phase)
}

run_iterations <- function(run) {
  run$chains[[1L]]$state$iteration
}

# Runs one round of pieces and reports it: a progress step of the
# iterations all chains made, and with `verbose` a line per chain.
advance <- function(run, samples, burnin, thin, progress, planned) {
  from <- if (is.null(run$chains[[1L]]$state)) 0L else run_iterations(run)
  pieces <- run_round(run$chains, run$inputs, samples, burnin, thin,
                      run$threads)
  for (k in seq_along(pieces)) {
    run$chains[[k]] <- join_piece(run$chains[[k]], pieces[[k]], run$sources)
  }
  to <- run_iterations(run)
  elapsed <- proc.time()[["elapsed"]] - run$began
  left <- if (!is.null(planned) && to > 0L && planned > to) {
    paste0(", about ", format_seconds(elapsed / to * (planned - to)), " left")
  } else {
    ""
  }
  message <- sprintf("%s: iteration %d%s%s", run$phase, to,
                     if (is.null(planned)) "" else paste0(" of ", planned), left)
  progress(amount = length(pieces) * (to - from), message = message)
  if (run$verbose) {
    for (k in seq_along(pieces)) {
      if (to == from) {
        cat(sprintf("Chain %d: starting state drawn\n", k))
        next
      }
      cat(sprintf("Chain %d: iterations %d to %d (%d draws kept) in %s; %s%s\n",
                  k, from + 1L, to, stored_draws(run$chains[[k]]$hum_lik),
                  format_seconds(pieces[[k]]$seconds), run$phase, left))
    }
  }
  run
}

format_seconds <- function(seconds) {
  if (seconds < 90) return(sprintf("%.1f s", seconds))
  if (seconds < 5400) return(sprintf("%.1f min", seconds / 60))
  sprintf("%.1f h", seconds / 3600)
}

# Rounds in which the fixed part of a fit runs: the starting state alone
# (so that a start that is not finite is caught before the chain moves),
# the burn-in and the first draws, each in a few pieces so that progress is
# seen within the chains.
start_chains <- function(run, burnin, samples, thin, check) {
  planned <- (burnin + samples) * thin
  progress <- progressr::progressor(steps = length(run$chains) * planned)
  run <- advance(run, 0L, 0L, thin, progress, planned)
  check(run$chains)
  for (b in split_count(burnin, 4L)) {
    run <- advance(run, 0L, b, thin, progress, planned)
  }
  for (s in split_count(samples, 8L)) {
    run <- advance(run, s, 0L, thin, progress, planned)
  }
  run
}

# Continues the chains by `samples` draws at the current thin.
continue_chains <- function(run, samples) {
  planned <- run_iterations(run) + samples * run$thin
  progress <- progressr::progressor(steps = length(run$chains) *
                                      samples * run$thin)
  for (s in split_count(samples, 8L)) {
    run <- advance(run, s, 0L, run$thin, progress, planned)
  }
  run
}

# Extends the chains in rounds until the target is met or its budget is
# spent, keeping at most `max_draws` draws per chain (at least the draws
# there are already): when a round would store more, every second draw is
# dropped and later rounds record at twice the thin. The recording
# iterations make no proposal, so the kept draws stay evenly spaced.
extend_chains <- function(run, target, round_draws) {
  began <- proc.time()[["elapsed"]]
  cap <- max(target$max_draws, stored_draws(run$chains[[1L]]$hum_lik))
  budget <- min(target$max_iterations, .Machine$integer.max)
  steps <- if (is.finite(target$max_iterations)) {
    max(1, budget - run_iterations(run))
  } else {
    max(round_draws, cap %/% 2L) * run$thin * 8
  }
  progress <- progressr::progressor(steps = length(run$chains) * steps)
  run$phase <- "until converged"
  pace <- NULL
  repeat {
    status <- convergence_status(run$chains, run$sources, target)
    if (status$reached) {
      reason <- "converged"
      break
    }
    remaining <- target$max_seconds - (proc.time()[["elapsed"]] - began)
    if (remaining <= 0) {
      reason <- "max_seconds"
      break
    }
    # Rounds grow with the chains (half the stored draws), so that the
    # number of rounds grows with the log of the chain length.
    stored <- stored_draws(run$chains[[1L]]$hum_lik)
    wanted <- max(1L, min(max(round_draws, stored %/% 2L), cap %/% 2L))
    thin <- run$thin
    if (stored + wanted > cap) thin <- 2L * thin
    draws <- min(wanted, (budget - run_iterations(run)) %/% thin)
    if (draws < 1L) {
      reason <- "max_iterations"
      break
    }
    # A round is cut to the time left, at the pace of the last one.
    if (!is.null(pace) && is.finite(remaining)) {
      draws <- min(draws, floor(remaining / (pace * thin)))
      if (draws < 1L) {
        reason <- "max_seconds"
        break
      }
    }
    if (thin > run$thin) {
      run$chains <- lapply(run$chains, halve_draws)
      run$thin <- thin
    }
    run$phase <- sprintf("until converged (worst R-hat %.3f, smallest ESS %.0f)",
                         status$rhat, min(status$ess_bulk, status$ess_tail))
    round_began <- proc.time()[["elapsed"]]
    run <- advance(run, draws, 0L, thin, progress, NULL)
    pace <- (proc.time()[["elapsed"]] - round_began) / (draws * thin)
  }
  status$reason <- reason
  list(run = run, status = status)
}

# Threads per chain: the cores there are, shared among the chains that run
# at once under the current plan, so that no more threads run than cores.
chain_threads <- function(threads, chains) {
  if (!is.null(threads)) {
    return(check_count(threads, "threads", lower = 1, upper = 256))
  }
  cores <- parallelly::availableCores()
  at_once <- max(1, min(chains, future::nbrOfWorkers()))
  as.integer(max(1, min(256, cores %/% at_once)))
}

# Runs `code` with progress shown when the session is interactive and the
# caller has not chosen how progress is reported.
with_default_progress <- function(code) {
  if (!interactive() || isTRUE(progressr::handlers(global = NA))) {
    return(code)
  }
  handler <- if (requireNamespace("progress", quietly = TRUE)) {
    progressr::handler_progress(format = "[:bar] :percent :message")
  } else {
    progressr::handler_txtprogressbar()
  }
  progressr::with_progress(code, handlers = handler)
}

#' Convergence target of a fit
#'
#' By default [fit_island()] runs the burn-in and the first `samples` draws
#' and then extends its chains until every parameter has an R-hat of at most
#' `rhat` and bulk and tail effective sample sizes of at least `ess` (as
#' computed by [posterior::rhat()], [posterior::ess_bulk()] and
#' [posterior::ess_tail()] over all chains), or until one of the budgets is
#' spent.
#'
#' Memory stays bounded: a chain stores at most `max_draws` draws (or the
#' `samples` asked for, if more). When a chain would store more, it keeps
#' every second stored draw and records later draws at twice the thin. The
#' iterations that record a draw make no proposal, so the kept draws stay
#' evenly spaced; the fit's `settings$thin` is the spacing of its stored
#' draws.
#'
#' @param rhat Largest R-hat accepted.
#' @param ess Smallest bulk and tail effective sample size accepted.
#' @param max_seconds Time budget of the extension, in seconds: no round of
#'   extension starts that would end after it, at the pace of the last one.
#' @param max_iterations Budget of iterations per chain, burn-in included.
#' @param max_draws Most draws stored per chain, an even number.
#' @return An object of class `"tarnwick_target"`, for the `target` argument
#'   of [fit_island()] and [update()][update.tarnwick_fit].
#' @examples
#' fit_target()
#' # At most ten minutes of extension.
#' fit_target(max_seconds = 600)
#' @export
fit_target <- function(rhat = 1.01, ess = 400, max_seconds = Inf,
                       max_iterations = 1e6, max_draws = 1000) {
  positive <- function(x, arg) {
    if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0) {
      stop_arg("`", arg, "` must be a single positive number.")
    }
    as.numeric(x)
  }
  rhat <- positive(rhat, "rhat")
  if (rhat < 1) stop_arg("`rhat` must be at least 1.")
  max_draws <- check_count(max_draws, "max_draws", lower = 2)
  if (max_draws %% 2L != 0L) stop_arg("`max_draws` must be even.")
  structure(list(rhat = rhat, ess = positive(ess, "ess"),
                 max_seconds = positive(max_seconds, "max_seconds"),
                 max_iterations = positive(max_iterations, "max_iterations"),
                 max_draws = max_draws),
            class = "tarnwick_target")
}

#' @export
print.tarnwick_target <- function(x, ...) {
  cat("Run until every R-hat <= ", format(x$rhat), " and every bulk and ",
      "tail ESS >= ", format(x$ess), ",\nor ", format(x$max_seconds),
      " seconds or ", format(x$max_iterations), " iterations per chain ",
      "are spent; at most ", x$max_draws, " draws kept per chain\n", sep = "")
  invisible(x)
}

check_target <- function(target) {
  if (is.null(target) || inherits(target, "tarnwick_target")) return(target)
  stop_arg("`target` must be NULL or come from fit_target().")
}

# The draws the first round of extension adds to each chain.
round_draws <- function(samples) {
  max(1L, as.integer(ceiling(samples / 2)))
}

# Refuses a starting state that is not finite, naming what caused it.
check_start <- function(chains, sources) {
  names <- evolution_names(sources)
  bad <- Reduce(`|`, lapply(chains, function(chain) {
    !is.finite(chain$evolution[1L, ])
  }))
  if (!any(bad)) return(invisible())
  what <- sub("\\[.*$", "", names[bad])
  if ("migration" %in% what) {
    stop_arg("The prior shape `migration` gives a starting state whose ",
             "migration weights are all 0 for a source (the Gamma draws ",
             "underflow), so its shares are 0/0; use a larger shape.")
  }
  for (parameter in intersect(c("mutation", "recombination"), what)) {
    stop_arg("The `", parameter, "` prior shapes and design give a ",
             "starting state whose ", parameter, " probabilities are not ",
             "finite (sums of the coefficients times the design are 0 or ",
             "overflow); use larger shapes or design entries nearer 1.")
  }
  loglik <- vapply(chains, function(chain) chain$evolution[1L, "loglik"], 0)
  stop_arg("The starting state gives the source isolates a log-likelihood ",
           "of ", format(loglik[!is.finite(loglik)][1L]), "; check ",
           "`priors` and the designs.")
}
