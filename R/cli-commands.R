# The commands of the command-line tool over one skeleton: each command is
# its usage, its option groups, what it reads and what it computes and
# writes; cli_command() parses its arguments, runs it under the plan asked
# for and writes its files into --out, in the order it lists them.

cli_commands <- list(
  fit = list(
    summary = "fit the island model to a table of isolates",
    usage = "tarnwick fit FILE --source COL --human LABEL --loci LOCI --out DIR [options]",
    description = paste(
      "Fits the island model to the isolates of FILE (CSV or TSV, optionally",
      "gzipped) and writes fit.rds, parameters.csv, draws.csv and report.png",
      "into DIR."),
    groups = c("input", "converge", "common"), positional = "FILE",
    read = function(opt) cli_input(opt),
    run = function(opt, input) {
      fit <- cli_call("fit_island", input$args,
                      c(input$table, cli_fit_settings(opt), cli_fit_target(opt)),
                      data = input$data)
      cli_say(opt, "Fitted ", length(fit$chains), " chains of ",
              fit$settings$samples, " draws; seed ", fit$seed, ".")
      cli_fit_outputs(fit)
    }
  ),
  update = list(
    summary = "continue the chains of a saved fit",
    usage = "tarnwick update FIT.rds --out DIR [--samples N | --max-minutes M] [options]",
    description = paste(
      "Continues the chains of a fit saved by 'tarnwick fit' (or by update) exactly",
      "as update() in R does: --samples N adds N draws to each chain, without it",
      "the chains are extended to the convergence target. Writes fit.rds,",
      "parameters.csv, draws.csv and report.png into DIR, as 'tarnwick fit' does."),
    groups = c("update", "converge", "common"), positional = "FIT.rds",
    read = function(opt) cli_read_fit(opt$files[["FIT.rds"]]),
    run = function(opt, fit) {
      samples <- cli_number(opt$samples, "--samples")
      settings <- cli_compact(list(samples = samples,
                                   threads = cli_number(opt$threads, "--threads")))
      minutes <- opt[["max_minutes"]]
      if (!is.null(minutes)) {
        minutes <- cli_number(minutes, "--max-minutes", whole = FALSE)
        if (!(minutes > 0)) stop("--max-minutes must be a positive number of minutes.")
        settings$target <- fit_target(max_seconds = 60 * minutes)
      }
      before <- fit$chains[[1L]]$state$iteration
      longer <- cli_call("update", list(), settings, object = fit)
      cli_say(opt, "Continued ", length(longer$chains), " chains from iteration ",
              before, " to ", longer$chains[[1L]]$state$iteration, "; ",
              longer$settings$samples, " draws per chain.")
      cli_fit_outputs(longer)
    }
  ),
  attribute = list(
    summary = "attribute the human cases of a saved fit",
    usage = "tarnwick attribute FIT.rds --out DIR [options]",
    description = paste(
      "Attributes the human cases of a fit saved by 'tarnwick fit' and writes",
      "shares.csv, cases.csv, shares.png and attribution.rds into DIR."),
    groups = c("attribution", "common"), positional = "FIT.rds",
    read = function(opt) cli_read_fit(opt$files[["FIT.rds"]]),
    run = function(opt, fit) {
      interval <- cli_number(opt$interval, "--interval", whole = FALSE)
      if (is.null(interval)) interval <- 0.95
      settings <- cli_compact(list(
        covariate = if (!is.null(opt$covariate)) cli_split(opt$covariate),
        groups = cli_groups(opt$group),
        prior = cli_prior(opt$prior),
        draws = cli_number(opt$draws, "--draws"),
        seed = cli_number(opt$seed, "--seed")
      ))
      cli_say(opt, "Attributing ", nrow(fit$humans), " human cases to ",
              length(fit$sources), " sources.")
      shares <- cli_call("attribute_cases", list(), settings, fit = fit)
      cli_say(opt, "Seed ", shares$seed, ".")
      summary_table <- as.data.frame(summary(shares, interval = interval))
      # A spreadsheet reads the levels under the covariate's own name.
      if (!is.null(shares$covariate) &&
          !shares$covariate %in% names(summary_table)) {
        names(summary_table)[names(summary_table) == "level"] <- shares$covariate
      }
      list(cli_output("attribution.rds", cli_rds, shares),
           cli_output("shares.csv", cli_csv, summary_table),
           cli_output("cases.csv", cli_csv,
                      as.data.frame(case_probabilities(shares))),
           cli_output("shares.png", cli_png, plot(shares, interval = interval)))
    }
  ),
  `self-attribution` = list(
    summary = "how well held-out source isolates are recovered",
    usage = "tarnwick self-attribution FILE --source COL --human LABEL --loci LOCI --out DIR [options]",
    description = paste(
      "Holds out source isolates of FILE, fits without them and writes how well",
      "their sources are recovered: accuracy.csv, confusion.csv, confusion.png,",
      "held-out.csv and self-attribution.rds into DIR."),
    groups = c("input", "common", "self_attribution"), positional = "FILE",
    read = function(opt) cli_input(opt),
    run = function(opt, input) {
      settings <- c(input$table, cli_fit_settings(opt), cli_compact(list(
        holdout = cli_number(opt$holdout, "--holdout", whole = FALSE),
        folds = cli_number(opt$folds, "--folds"),
        weights = opt$weights
      )), cli_fit_target(opt))
      check <- cli_call("self_attribution", input$args, settings,
                        data = input$data)
      cli_say(opt, "Assigned to their own source: ",
              format_percent(100 * check$accuracy, 1L), "% of ",
              sum(check$confusion), " held-out isolates; seed ", check$seed, ".")
      per_source <- check$per_source
      accuracy <- rbind(per_source, data.frame(
        source = "all", held_out = sum(per_source$held_out),
        correct = sum(per_source$correct), accuracy = check$accuracy))
      confusion <- as.data.frame.matrix(check$confusion)
      confusion <- data.frame(source = rownames(confusion), confusion,
                              check.names = FALSE)
      list(cli_output("self-attribution.rds", cli_rds, check),
           cli_output("accuracy.csv", cli_csv, accuracy),
           cli_output("confusion.csv", cli_csv, confusion),
           cli_output("held-out.csv", cli_csv, check$cases),
           cli_output("confusion.png", cli_png, plot(check)))
    }
  ),
  report = list(
    summary = "write the HTML report of a saved fit",
    usage = "tarnwick report FIT.rds --out DIR [options]",
    description = paste(
      "Writes report.html into DIR: the data, the model, its convergence, the",
      "shares overall and per covariate level, grouped sources, the per-case",
      "results and, with --self-attribution, the self-attribution, as",
      "attribution_report() in R does."),
    groups = c("attribution", "report", "common"), positional = "FIT.rds",
    read = function(opt) {
      check <- opt$self_attribution
      if (!is.null(check)) check <- cli_read_result(check, "tarnwick_self_attribution",
                                                    "'tarnwick self-attribution'")
      list(fit = cli_read_fit(opt$files[["FIT.rds"]]), self_attribution = check)
    },
    run = function(opt, input) {
      interval <- cli_number(opt$interval, "--interval", whole = FALSE)
      attribution <- cli_compact(list(prior = cli_prior(opt$prior),
                                      draws = cli_number(opt$draws, "--draws")))
      settings <- cli_compact(list(
        covariate = if (!is.null(opt$covariate)) cli_split(opt$covariate),
        groups = cli_groups(opt$group),
        seed = cli_number(opt$seed, "--seed"),
        attribution = if (length(attribution)) attribution,
        interval = interval,
        title = opt$title
      ))
      values <- list(fit = input$fit)
      if (!is.null(input$self_attribution)) values$self_attribution <- input$self_attribution
      list(cli_output("report.html", function(value, path) {
        cli_call("attribution_report", list(file = path), settings, .values = values)
      }, NULL))
    }
  )
)

# The files of a fit, from `tarnwick fit` and `tarnwick update`: the fit
# first, so that a failure in what is derived from it (the attribution of
# the report) does not lose it. The attribution is worked out only when
# report.png is written, after fit.rds is safe on disk.
cli_fit_outputs <- function(fit) {
  structure(list(
    cli_output("fit.rds", cli_rds, fit),
    cli_output("parameters.csv", cli_csv, as.data.frame(summary(fit))),
    cli_output("draws.csv", cli_csv, as.data.frame(fit)),
    cli_output("report.png", cli_report,
               list(fit = fit, shares = attribute_cases(fit, seed = fit$seed)))
  ), fit = fit)
}

# Runs the command `name` with its arguments: help when asked for,
# otherwise the --out directory made and probed (before any work, so that
# an unwritable one is found before a long fit), its input read, its work
# done and its files written, all within the session that --workers or
# --plan asks for. Returns the exit status: 0, or 3 when --fail-unconverged
# is given and the fit written has not converged.
cli_command <- function(name, args) {
  command <- cli_commands[[name]]
  opt <- cli_parse(args, usage = command$usage,
                   description = command$description,
                   options = cli_options(command$groups),
                   positional = command$positional)
  if (is.null(opt)) return(0L)
  out <- cli_out_dir(opt$out)
  # Whatever ends the command early (an error, an interrupt) removes the
  # files it wrote and the directories it made, so that a pipeline never
  # takes a partial result for a whole one.
  on.exit(cli_out_cleanup(out, opt), add = TRUE)
  fit <- NULL
  cli_with_session(opt, {
    input <- command$read(opt)
    outputs <- command$run(opt, input)
    for (output in outputs) output$write(opt, out)
    fit <- attr(outputs, "fit")
  })
  out$done <- TRUE
  if (isTRUE(opt$fail_unconverged) && !is.null(fit) &&
      !convergence_status(fit$chains, fit$sources)$reached) {
    cli_complain(paste("tarnwick", name), "the chains have not converged; ",
                 "exit status 3 (--fail-unconverged). The files are written.")
    return(3L)
  }
  0L
}

# A file a command writes: its name and how it is written. The value is
# worked out when the file is written (it is a promise until then), so
# that the files before it are written first, as their messages say.
cli_output <- function(name, writer, value) {
  list(name = name, write = function(opt, out) {
    cli_write(opt, writer, value, out, name)
  })
}

# Evaluates a command's work with progress on standard error (unless
# --quiet), under the plan that --workers or --plan asks for; the plan in
# force before is put back afterwards. The local sessions of --workers
# belong to the command: they are stopped when it ends, and signalled when
# it ends early, since a worker busy with a chain would otherwise run it to
# the end after the command has gone.
cli_with_session <- function(opt, code) {
  session <- cli_strategy(opt)
  finished <- FALSE
  if (!is.null(session$cluster)) {
    on.exit({
      if (!finished) parallelly::killNode(session$cluster)
      try(parallel::stopCluster(session$cluster), silent = TRUE)
    }, add = TRUE)
  }
  if (!is.null(session$strategy)) {
    old_plan <- future::plan(session$strategy)
    on.exit(future::plan(old_plan), add = TRUE, after = FALSE)
  }
  run <- function() {
    if (opt$quiet) {
      suppressMessages(code)
    } else {
      progressr::with_progress(code, handlers = cli_progress_handler(),
                               enable = TRUE, interrupts = FALSE)
    }
  }
  if (is.null(opt$plan)) {
    run()
  } else {
    # Backends clean up after a failure in try(), which prints its error
    # on standard error; the tool's own line says what failed instead.
    old_options <- options(show.error.messages = FALSE)
    on.exit(options(old_options), add = TRUE)
    # A strategy that cannot start its futures (batchtools_slurm where
    # there is no Slurm) fails with a long report; its first line names
    # the cause.
    tryCatch(run(), FutureError = function(e) {
      stop("the --plan strategy \"", opt$plan, "\" could not run the work: ",
           cli_first_line(conditionMessage(e)), call. = FALSE)
    })
  }
  finished <- TRUE
  invisible()
}

cli_first_line <- function(text) {
  lines <- trimws(strsplit(text, "\n", fixed = TRUE)[[1L]])
  lines <- lines[nzchar(lines)]
  if (length(lines)) sub("[.;:]$", "", lines[1L]) else "no reason given"
}

# Progress on standard error: a bar redrawn in place on a terminal; one
# line per block otherwise, since a log file or a pipeline's capture would
# keep every carriage-return redraw of a bar.
cli_progress_handler <- function(terminal = isatty(stderr())) {
  if (terminal) {
    return(progressr::handler_txtprogressbar(file = stderr(), enable = TRUE))
  }
  line <- function(config, state, progression, ...) {
    steps <- config$max_steps
    percent <- if (is.finite(steps) && steps > 0) 100 * state$step / steps else NA
    text <- paste(c(state$message, ""), collapse = "")
    cat(sprintf("progress: %3.0f%%%s\n", percent,
                if (nzchar(text)) paste0(" ", text) else ""),
        file = stderr())
  }
  reporter <- list(reset = function(...) NULL, hide = function(...) NULL,
                   unhide = function(...) NULL, interrupt = function(...) NULL,
                   initiate = function(...) NULL, update = line,
                   finish = function(...) NULL)
  progressr::make_progression_handler("tarnwick_lines", reporter,
                                      intrusiveness = 0, enable = TRUE)
}

# The future strategy of --workers (local R sessions, with their cluster)
# or of --plan (R code naming a strategy, see cli_plan_strategy()); no
# strategy keeps the session's plan.
cli_strategy <- function(opt) {
  workers <- cli_number(opt$workers, "--workers")
  if (!is.null(workers) && !is.null(opt$plan)) {
    stop("give --workers or --plan, not both.")
  }
  if (!is.null(workers)) {
    if (workers < 1L) stop("--workers must be at least 1.")
    if (workers == 1L) return(list(strategy = future::sequential))
    cluster <- parallelly::makeClusterPSOCK(workers, rscript_libs = .libPaths())
    return(list(strategy = future::tweak(future::cluster, workers = cluster),
                cluster = cluster))
  }
  if (is.null(opt$plan)) return(list())
  list(strategy = cli_plan_strategy(opt$plan))
}

# The strategy of --plan. The text is R code that the tool evaluates (like
# a configuration file that the user owns), but only within narrow bounds,
# so that a typing slip or a pasted command cannot run anything else: one
# name of a future strategy (`multisession`, found among future's
# exports; `pkg::name` for other packages), or a call of one, or of
# tweak(), whose arguments are all named constants. Nothing in the text is
# called: the strategy is resolved as a value and tweaked with the
# constants, so that `q(status = 7)` or `system(...)` are refused unrun.
cli_plan_strategy <- function(text) {
  refuse <- function(...) stop("--plan \"", text, "\" ", ..., call. = FALSE)
  expr <- tryCatch(parse(text = text, keep.source = FALSE),
                   error = function(e) refuse("is not R code that parses."))
  if (length(expr) != 1L) {
    refuse("must be one expression naming a future strategy, such as ",
           "multisession or 'multisession(workers = 4)'.")
  }
  expr <- expr[[1L]]
  resolve <- function(e) {
    value <- NULL
    if (is.name(e)) {
      value <- get0(as.character(e), envir = asNamespace("future"))
    } else if (is.call(e) && identical(e[[1L]], as.name("::")) &&
               is.name(e[[2L]]) && is.name(e[[3L]])) {
      pkg <- as.character(e[[2L]])
      if (!requireNamespace(pkg, quietly = TRUE)) {
        refuse("names package ", pkg, ", which is not installed.")
      }
      value <- get0(as.character(e[[3L]]), envir = asNamespace(pkg),
                    inherits = FALSE)
    }
    if (!inherits(value, "future") || !is.function(value)) {
      refuse("does not give a future strategy such as multisession: only a ",
             "strategy's name, or a call of it (or of tweak()) with named ",
             "constant arguments, is evaluated.")
    }
    value
  }
  if (!is.call(expr) || identical(expr[[1L]], as.name("::"))) return(resolve(expr))
  args <- as.list(expr)[-1L]
  if (identical(expr[[1L]], as.name("tweak"))) {
    if (!length(args) || (!is.null(names(args)) && nzchar(names(args)[1L]))) {
      refuse("calls tweak() without a strategy as its first argument.")
    }
    strategy <- resolve(args[[1L]])
    args <- args[-1L]
  } else {
    strategy <- resolve(expr[[1L]])
  }
  # A constant: a literal, a negative number, or list() or c() of
  # constants (the resources of a batchtools template), built here rather
  # than evaluated.
  constant <- function(a) {
    if (is.null(a) || (is.atomic(a) && length(a) == 1L)) return(list(ok = TRUE, value = a))
    if (is.call(a) && identical(a[[1L]], as.name("-")) && length(a) == 2L &&
        is.numeric(a[[2L]])) {
      return(list(ok = TRUE, value = -a[[2L]]))
    }
    if (is.call(a) && (identical(a[[1L]], as.name("list")) ||
                       identical(a[[1L]], as.name("c")))) {
      parts <- lapply(as.list(a)[-1L], constant)
      if (!all(vapply(parts, `[[`, logical(1), "ok"))) return(list(ok = FALSE))
      values <- lapply(parts, `[[`, "value")
      if (identical(a[[1L]], as.name("c"))) values <- do.call(c, values)
      return(list(ok = TRUE, value = values))
    }
    list(ok = FALSE)
  }
  named <- !is.null(names(args)) && all(nzchar(names(args)))
  parts <- lapply(args, constant)
  if (length(args) && (!named || !all(vapply(parts, `[[`, logical(1), "ok")))) {
    refuse("gives its strategy arguments that are not named constants ",
           "(such as workers = 4 or resources = list(ncpus = 1)).")
  }
  if (!length(args)) return(strategy)
  values <- lapply(parts, `[[`, "value")
  tryCatch(do.call(future::tweak, c(list(strategy), values)), error = function(e) {
    refuse("cannot be set: ", cli_first_line(conditionMessage(e)), ".")
  })
}

cli_say <- function(opt, ...) {
  if (!opt$quiet) message(...)
}

# Calls one of the package's functions with the data as a variable rather
# than a value, so that the call kept in the result reads like the one a
# user would type, not like a dump of the whole table.
cli_call <- function(name, args, settings, ..., .values = list(...)) {
  values <- .values
  env <- list2env(values, parent = asNamespace("tarnwick"))
  call <- as.call(c(list(as.name(name)),
                    stats::setNames(lapply(names(values), as.name), names(values)),
                    args, settings))
  eval(call, env)
}

# The convergence target of the fits: fit_island()'s own unless --fixed,
# with --max-minutes as its time budget.
cli_fit_target <- function(opt) {
  minutes <- opt[["max_minutes"]]
  if (isTRUE(opt$fixed)) {
    if (!is.null(minutes)) stop("--max-minutes does not go with --fixed.")
    return(list(target = NULL))
  }
  if (is.null(minutes)) return(list())
  minutes <- cli_number(minutes, "--max-minutes", whole = FALSE)
  if (!(minutes > 0)) stop("--max-minutes must be a positive number of minutes.")
  list(target = fit_target(max_seconds = 60 * minutes))
}

cli_fit_settings <- function(opt) {
  cli_compact(list(
    chains = cli_number(opt$chains, "--chains"),
    samples = cli_number(opt$samples, "--samples"),
    burnin = cli_number(opt$burnin, "--burnin"),
    thin = cli_number(opt$thin, "--thin"),
    seed = cli_number(opt$seed, "--seed"),
    threads = cli_number(opt$threads, "--threads"),
    sampler = opt$sampler
  ))
}
