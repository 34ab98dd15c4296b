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
    groups = c("input", "common"), positional = "FILE",
    read = function(opt) cli_input(opt),
    run = function(opt, input) {
      fit <- cli_call("fit_island", input$args,
                      c(input$table, cli_fit_settings(opt), cli_fit_target(opt)),
                      data = input$data)
      cli_say(opt, "Fitted ", length(fit$chains), " chains of ",
              fit$settings$samples, " draws; seed ", fit$seed, ".")
      shares <- attribute_cases(fit, seed = fit$seed)
      list(cli_output("fit.rds", saveRDS, fit),
           cli_output("parameters.csv", cli_csv, as.data.frame(summary(fit))),
           cli_output("draws.csv", cli_csv, as.data.frame(fit)),
           cli_output("report.png", cli_report, list(fit = fit, shares = shares)))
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
      summary_table <- summary(shares, interval = interval)
      list(cli_output("attribution.rds", saveRDS, shares),
           cli_output("shares.csv", cli_csv, as.data.frame(summary_table)),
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
      list(cli_output("self-attribution.rds", saveRDS, check),
           cli_output("accuracy.csv", cli_csv, accuracy),
           cli_output("confusion.csv", cli_csv, confusion),
           cli_output("held-out.csv", cli_csv, check$cases),
           cli_output("confusion.png", cli_png, plot(check)))
    }
  )
)

# Runs the command `name` with its arguments: help when asked for,
# otherwise its input read, the --out directory made, its work done and its
# files written, all within the session that --workers or --plan asks for.
cli_command <- function(name, args) {
  command <- cli_commands[[name]]
  opt <- cli_parse(args, usage = command$usage,
                   description = command$description,
                   options = cli_options(command$groups),
                   positional = command$positional)
  if (is.null(opt)) return(invisible())
  cli_with_session(opt, {
    input <- command$read(opt)
    out <- cli_out_dir(opt$out)
    for (output in command$run(opt, input)) output$write(opt, out)
  })
}

# A file a command writes: its name and how it is written. The value is
# worked out when the file is written (it is a promise until then), so
# that the files before it are written first, as their messages say.
cli_output <- function(name, writer, value) {
  list(name = name, write = function(opt, dir) {
    cli_write(opt, writer, value, dir, name)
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
  if (opt$quiet) {
    suppressMessages(code)
  } else {
    progressr::with_progress(
      code,
      handlers = progressr::handler_txtprogressbar(file = stderr(), enable = TRUE),
      enable = TRUE, interrupts = FALSE
    )
  }
  finished <- TRUE
  invisible()
}

# The future strategy of --workers (local R sessions, with their cluster)
# or of --plan (R code naming a strategy, evaluated where future's own
# functions are visible, so that "multisession" and
# "tweak(multisession, workers = 2)" work as written); no strategy keeps the
# session's plan.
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
  strategy <- tryCatch(
    eval(parse(text = opt$plan, keep.source = FALSE), asNamespace("future")),
    error = function(e) {
      stop("--plan \"", opt$plan, "\" does not give a plan: ",
           conditionMessage(e), call. = FALSE)
    }
  )
  is_strategy <- function(x) inherits(x, "future") || is.function(x)
  if (!is_strategy(strategy) &&
      !(is.list(strategy) && length(strategy) > 0L &&
        all(vapply(strategy, is_strategy, logical(1))))) {
    stop("--plan \"", opt$plan, "\" does not give a future strategy such ",
         "as multisession.")
  }
  list(strategy = strategy)
}

cli_say <- function(opt, ...) {
  if (!opt$quiet) message(...)
}

# Calls one of the package's functions with the data as a variable rather
# than a value, so that the call kept in the result reads like the one a
# user would type, not like a dump of the whole table.
cli_call <- function(name, args, settings, ...) {
  values <- list(...)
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
