# How the chains of a fit run, in the order they run: the run is set up
# (its inputs, threads and progress), started (the starting state alone,
# then the burn-in and the first draws), advanced in blocks, extended until
# its target is met, and finished into the fit. fit_island() starts a run,
# update() continues one.
#
# Each block is a round of native pieces, one per chain: side by side in
# this process under the sequential plan, else through future.apply. Each
# piece continues its chain exactly from the state and random number stream
# the last one ended in, so that a chain run in any number of pieces is the
# chain run whole. Between blocks the session
# reports progress and checks the convergence target.

# ---- Setting up ---------------------------------------------------------

# What the native routine needs, as plain values that travel to workers.
chain_inputs <- function(isolates, priors, designs, case_profile,
                         sampler = NULL) {
  list(table = unname(isolates$table), priors = unclass(priors),
       mutation_design = unname(designs$mutation),
       recombination_design = unname(designs$recombination),
       case_profile = case_profile, sampler = sampler_native(sampler))
}

# A fit's sampler setting: NULL for the fixed sampler (so that a fit of the
# fixed sampler is what it was before there was a choice), or the adaptive
# one's name and the iteration at which its steps freeze, the end of the
# burn-in of `burnin_iterations`.
fit_sampler <- function(sampler, burnin_iterations) {
  if (!is.character(sampler) || length(sampler) != 1L ||
      !sampler %in% c("adaptive", "fixed")) {
    stop_arg("`sampler` must be \"adaptive\" or \"fixed\".")
  }
  if (sampler == "fixed") return(NULL)
  list(name = "adaptive", adapt_until = as.integer(burnin_iterations))
}

# The sampler argument of the chain routine: NULL for the fixed sampler.
sampler_native <- function(sampler) {
  if (is.null(sampler)) return(NULL)
  list(adapt_until = sampler$adapt_until)
}

# Threads of each process that runs chains: under the sequential plan the
# chains run side by side in this one, which takes all the cores there are;
# on workers each chain's process takes its share of them, so that no more
# threads run than cores.
chain_threads <- function(threads, chains) {
  if (!is.null(threads)) {
    threads <- check_count(threads, "threads", lower = 1, upper = 256)
    return(warn_threads(threads))
  }
  cores <- parallelly::availableCores()
  at_once <- if (side_by_side()) 1 else max(1, min(chains, future::nbrOfWorkers()))
  as.integer(max(1, min(256, cores %/% at_once)))
}

# Whether the chains run side by side in this process: under the sequential
# plan. Other plans send each chain to a worker.
side_by_side <- function() {
  inherits(future::plan("next"), "sequential")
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

# ---- The run ------------------------------------------------------------

# The state of a run of the chains between blocks, with what its reports
# need: `chains` (fresh ones hold only the `random` state they start from),
# the native `inputs`, the `sources`, the `thin` of the draws recorded from
# now on, the `threads` per chain, `verbose`, when it `began` and the
# `phase` its progress messages name.
new_run <- function(chains, inputs, sources, thin, threads, verbose, phase) {
  validate_run(structure(
    list(chains = chains, inputs = inputs, sources = sources, thin = thin,
         threads = threads, verbose = verbose,
         began = proc.time()[["elapsed"]], phase = phase),
    class = "tarnwick_run"
  ))
}

# A run with some of its `chains`, `thin` or `phase` replaced: the one way a
# run changes, so that every run the protocol hands on is checked.
revise_run <- function(run, ...) {
  changes <- list(...)
  stopifnot(all(names(changes) %in% c("chains", "thin", "phase")))
  run[names(changes)] <- changes
  validate_run(run)
}

# Stops when a run breaks what the steps below rely on: chains that all
# stand at the same iteration (a block advances them together) with
# labelled results of the run's sources, a thin of at least 2 and a phase
# to report. Only a fault of the package itself can break it.
validate_run <- function(run) {
  bad <- function(what) {
    stop("The run of the chains is inconsistent: ", what, ".", call. = FALSE)
  }
  if (!inherits(run, "tarnwick_run") || !is.list(run$chains) ||
      length(run$chains) == 0L) {
    bad("it has no chains")
  }
  if (!is.integer(run$thin) || length(run$thin) != 1L || run$thin < 2L) {
    bad("its thin is not a whole number of at least 2")
  }
  if (!is.character(run$phase) || length(run$phase) != 1L) {
    bad("it has no phase to report")
  }
  fresh <- vapply(run$chains, function(chain) is.null(chain$state), logical(1))
  if (any(fresh) && !all(fresh)) bad("some chains have started and some not")
  if (all(fresh)) return(run)
  iterations <- vapply(run$chains, function(chain) chain$state$iteration, 0)
  if (any(iterations != iterations[1L])) {
    bad("its chains stand at different iterations")
  }
  names <- evolution_names(run$sources)
  for (chain in run$chains) {
    if (!identical(colnames(chain$evolution), names) ||
        !identical(dimnames(chain$hum_lik)[[2L]], run$sources)) {
      bad("a chain's results are not labelled with its sources")
    }
  }
  run
}

# The iteration the chains stand at.
chain_iterations <- function(chains) {
  chains[[1L]]$state$iteration
}

run_iterations <- function(run) {
  chain_iterations(run$chains)
}

# ---- Start --------------------------------------------------------------

# The fixed part of a fit: the starting state alone (so that a start that
# is not finite is caught before the chain moves), the burn-in and the
# first draws, each in a few blocks so that progress is seen within the
# chains.
start_chains <- function(run, burnin, samples) {
  planned <- (burnin + samples) * run$thin
  progress <- progressr::progressor(steps = length(run$chains) * planned)
  run <- advance(run, 0L, 0L, progress, planned)
  check_start(run$chains, run$sources)
  for (b in split_count(burnin, 4L)) {
    run <- advance(run, 0L, b, progress, planned)
  }
  for (s in split_count(samples, 8L)) {
    run <- advance(run, s, 0L, progress, planned)
  }
  run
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

# Continues the chains of a finished fit by `samples` draws at the current
# thin: update()'s start.
continue_chains <- function(run, samples) {
  planned <- run_iterations(run) + samples * run$thin
  progress <- progressr::progressor(steps = length(run$chains) *
                                      samples * run$thin)
  for (s in split_count(samples, 8L)) {
    run <- advance(run, s, 0L, progress, planned)
  }
  run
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

# ---- Blocks -------------------------------------------------------------

# Runs one block at the run's thin and reports it: a progress step of the
# iterations all chains made, and with `verbose` a line per chain.
advance <- function(run, samples, burnin, progress, planned) {
  from <- if (is.null(run$chains[[1L]]$state)) 0L else run_iterations(run)
  pieces <- run_round(run$chains, run$inputs, samples, burnin, run$thin,
                      run$threads)
  run <- revise_run(run, chains = Map(join_piece, run$chains, pieces,
                                      MoreArgs = list(sources = run$sources)))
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

# One round: a piece of every chain, each continuing from where it stopped
# (or fresh, for chains that have not started): side by side in this
# process under the sequential plan, else one future per chain.
run_round <- function(chains, inputs, samples, burnin, thin, threads) {
  starts <- lapply(chains, function(chain) chain$state)
  seeds <- lapply(chains, function(chain) chain$random)
  if (side_by_side()) {
    return(run_side_by_side(starts, seeds, inputs, samples, burnin, thin,
                            threads))
  }
  future.apply::future_lapply(
    starts, run_piece, inputs = inputs, samples = samples, burnin = burnin,
    thin = thin, threads = threads, future.seed = seeds,
    future.packages = "tarnwick"
  )
}

# One piece of one chain. Runs on a future worker, whose random number
# state future.apply has set to the stream the chain ended its last piece
# in; the stream it ends in is handed back for the next piece. `start` is
# NULL for a fresh chain or the `state` the last piece ended in.
run_piece <- function(start, inputs, samples, burnin, thin, threads) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  began <- proc.time()[["elapsed"]]
  console <- capture_console(
    result <- explaining_table_size(
      native_chain(inputs$table, inputs$priors$migration,
                   inputs$priors$mutation, inputs$priors$recombination,
                   inputs$mutation_design, inputs$recombination_design,
                   as.integer(samples), as.integer(burnin),
                   as.integer(thin), start, as.integer(threads), "fast",
                   inputs$sampler),
      inputs$table
    )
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

# The pieces of all chains run side by side on `threads` threads in all,
# each chain drawing from its own stream `seeds[[k]]` as run_piece() does on
# a worker, so that each piece is the one run_piece() gives. The chains
# share the run's time and its console lines, which are those of one run.
run_side_by_side <- function(starts, seeds, inputs, samples, burnin, thin,
                             threads) {
  began <- proc.time()[["elapsed"]]
  console <- capture_console(keeping_random_state(
    results <- explaining_table_size(
      native_chains(inputs$table, inputs$priors$migration,
                    inputs$priors$mutation, inputs$priors$recombination,
                    inputs$mutation_design, inputs$recombination_design,
                    as.integer(samples), as.integer(burnin), as.integer(thin),
                    starts, seeds, as.integer(threads), "fast", inputs$sampler),
      inputs$table
    )
  ))
  seconds <- proc.time()[["elapsed"]] - began
  Map(function(result, seed) {
    list(hum_lik = store_hum_lik(result$hum_lik, inputs$case_profile,
                                 nrow(inputs$mutation_design)),
         evolution = result$evolution, accept = result$accept,
         state = result$state, random = result$random, console = console,
         seed = seed, seconds = seconds)
  }, results, seeds)
}

# Evaluates a native run of the chains on `table`, stopping with the
# message of table_size_message() where it applies.
explaining_table_size <- function(code, table) {
  tryCatch(code, error = function(e) {
    message <- table_size_message(e, table)
    if (identical(message, conditionMessage(e))) stop(e)
    stop(message, call. = FALSE)
  })
}

# The native run's message for a table too large to allocate advises dense
# ids, but island_isolates() numbers every table densely, so for a fit the
# cause is the number of types (and loci): the message says so instead.
table_size_message <- function(e, table) {
  message <- conditionMessage(e)
  advice <- "; renumber the ids densely (0, 1, 2, ...), as island_isolates() does"
  if (!grepl(advice, message, fixed = TRUE)) return(message)
  types <- length(unique(table[, 1L]))
  sub(advice, paste0(" for the ", format(types, big.mark = ","), " distinct ",
                     "types and ", ncol(table) - 2L, " loci of the data, whose ",
                     "ids are dense already: the number of types is the ",
                     "cause; fit fewer types (a subset of the isolates)"),
      message, fixed = TRUE)
}

# A chain with a piece appended: the piece's first trace row repeats the
# state the chain ended in, so it is dropped; acceptance counts add up. The
# first piece of a chain is the chain, labelled.
join_piece <- function(chain, piece, sources) {
  if (is.null(chain$evolution)) {
    return(label_chain(piece, sources))
  }
  chain$hum_lik <- append_hum_lik(chain$hum_lik, piece$hum_lik, sources)
  evolution <- piece$evolution[-1L, , drop = FALSE]
  colnames(evolution) <- colnames(chain$evolution)
  chain$evolution <- rbind(chain$evolution, evolution)
  chain$accept <- chain$accept + piece$accept
  chain$state <- piece$state
  chain$random <- piece$random
  chain$seconds <- chain$seconds + piece$seconds
  chain
}

# Puts the source labels on one chain's results, in the layout the chain
# routine gives them.
label_chain <- function(run, sources) {
  names <- evolution_names(sources)
  if (ncol(run$evolution) != length(names)) {
    stop("The native run returned a trace of ", ncol(run$evolution),
         " columns for ", length(sources), " sources.", call. = FALSE)
  }
  colnames(run$evolution) <- names
  dimnames(run$hum_lik) <- list(NULL, sources, NULL)
  dimnames(run$accept) <- list(move_names(), c("accepted", "rejected"))
  run
}

# Names of the moves of the sampler, in the order of the rows of `accept`.
move_names <- function() {
  sampler_layout()$moves
}

# Column names of the parameter trace, group by group in the layout's
# order; the migration entries run over the ancestor sources within each
# receiving source.
evolution_names <- function(sources) {
  ng <- length(sources)
  per_group <- list(
    iteration = "iteration",
    migration = paste0("migration[", rep(sources, each = ng), "<-",
                       rep(sources, times = ng), "]"),
    mutation = paste0("mutation[", sources, "]"),
    recombination = paste0("recombination[", sources, "]"),
    loglik = "loglik"
  )
  unlist(per_group[sampler_layout()$trace], use.names = FALSE)
}

# ---- Extension ----------------------------------------------------------

# Extends the chains in blocks until the target is met or its budget is
# spent, keeping at most `max_draws` draws per chain (at least the draws
# there are already): when a block would store more, every second draw is
# dropped (as often as needed) and later blocks record at twice the thin.
# The recording iterations make no proposal, so the kept draws stay evenly
# spaced. Each block is what the ESS growth predicts is still needed (see
# needed_iterations()), run in a few pieces when it is long, so that
# progress and the time left are seen, and cut to the time budget at the
# pace of the last piece.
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
  run <- revise_run(run, phase = "until converged")
  pace <- NULL
  reason <- NULL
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
    stored <- stored_draws(run$chains[[1L]]$hum_lik)
    # No more than the budget allows.
    extra <- min(needed_iterations(status, target, stored * run$thin,
                                   round_draws * run$thin),
                 budget - run_iterations(run))
    # The draws of the block at the thin that keeps them within the cap.
    thin <- run$thin
    kept <- stored
    repeat {
      draws <- max(1, ceiling(extra / thin))
      if (kept + draws <= cap || 2 * thin > budget) break
      thin <- 2L * thin
      kept <- (kept + 1L) %/% 2L
    }
    draws <- min(draws, (budget - run_iterations(run)) %/% thin)
    if (draws < 1L) {
      reason <- "max_iterations"
      break
    }
    if (!is.null(pace) && is.finite(remaining)) {
      draws <- min(draws, floor(remaining / (pace * thin)))
      if (draws < 1L) {
        reason <- "max_seconds"
        break
      }
    }
    while (thin > run$thin) {
      run <- revise_run(run, chains = lapply(run$chains, halve_draws),
                        thin = 2L * run$thin)
    }
    run <- revise_run(run, phase = sprintf(
      "until converged (worst R-hat %.3f, smallest ESS %.0f)",
      status$rhat, min(status$ess_bulk, status$ess_tail)))
    planned <- run_iterations(run) + draws * thin
    # Up to four pieces when the block takes long enough for progress to
    # matter (at the pace of the last one, about 10 seconds a piece); each
    # piece costs a round of the workers.
    pieces <- if (is.null(pace)) 1L else {
      as.integer(min(4, max(1, ceiling(pace * draws * thin / 10))))
    }
    for (piece in split_count(draws, pieces)) {
      # A piece that would end past the time budget, at the pace of the
      # last one, is not started.
      remaining <- target$max_seconds - (proc.time()[["elapsed"]] - began)
      if (!is.null(pace) && is.finite(remaining) && pace * piece * thin > remaining) {
        reason <- "max_seconds"
        break
      }
      piece_began <- proc.time()[["elapsed"]]
      run <- advance(run, piece, 0L, progress, planned)
      pace <- (proc.time()[["elapsed"]] - piece_began) / (piece * thin)
    }
    if (!is.null(reason)) {
      status <- convergence_status(run$chains, run$sources, target)
      if (status$reached) reason <- "converged"
      break
    }
  }
  status$reason <- reason
  list(run = run, status = status)
}

# The iterations to add so that the target is met, from the growth of the
# diagnostics: the ESS grows about linearly with the iterations and R-hat - 1
# shrinks about as their inverse, so `kept` iterations with a smallest ESS
# of e and a worst R-hat of r need about kept x max(ess / e, (r - 1) /
# (rhat - 1)) in all. A margin of 10% covers part of the noise of the
# estimates: a larger one overshoots on every fit to spare a cheap second
# check on some (replayed on long fits of the bundled data by
# bench/stopping-schedule.R, 20% stopped a median 1.31 times past the
# need on the MLST set, 10% 1.13 times). At least a tenth more, and at most
# as many as are kept: from few effective draws R-hat is noisy, and a high
# early value would otherwise ask for several times what the chains need
# (a check after the doubling costs far less than the iterations it
# saves). While a diagnostic cannot be computed (too few distinct draws),
# there is no growth to read it from: half the kept iterations more, and at
# least `first`.
needed_iterations <- function(status, target, kept, first) {
  diagnostics <- c(status$ess_bulk, status$ess_tail, status$rhat)
  if (anyNA(diagnostics) || any(!is.finite(diagnostics))) {
    return(max(first, 0.5 * kept))
  }
  ess <- max(min(status$ess_bulk, status$ess_tail), 1)
  factor <- max(1, target$ess / ess, (status$rhat - 1) / (target$rhat - 1))
  max(min(kept * factor * extension_margin - kept, kept), 0.1 * kept, 1)
}
extension_margin <- 1.1

# A chain that keeps every second stored draw, ending with the last one, so
# that the kept draws are evenly spaced at twice the thin.
halve_draws <- function(chain) {
  n <- stored_draws(chain$hum_lik)
  keep <- rev(seq.int(n, 1L, by = -2L))
  chain$hum_lik <- chain$hum_lik[, , keep, drop = FALSE]
  chain$evolution <- chain$evolution[c(1L, keep + 1L), , drop = FALSE]
  chain
}

# ---- Finish -------------------------------------------------------------

# Extends the chains of a run to `target` (none: the run is complete) and
# puts them into the fit, with the verdict on convergence and what stopped
# the run.
finish_run <- function(fit, run, target, draws) {
  if (is.null(target)) {
    status <- convergence_status(run$chains, run$sources, convergence_rule)
    status$reason <- "samples"
  } else {
    extended <- extend_chains(run, target, draws)
    run <- extended$run
    status <- extended$status
  }
  fit$chains <- run$chains
  fit$settings$samples <- stored_draws(run$chains[[1L]]$hum_lik)
  fit$settings$thin <- run$thin
  fit$settings$threads <- run$threads
  fit$convergence <- status
  fit
}
