#' The tarnwick command-line tool
#'
#' The package installs a command-line tool, `tarnwick`, that runs a fit, an
#' attribution or a self-attribution from text files and writes its results
#' as files, so that it can be a step of a pipeline (Snakemake, Nextflow, a
#' cron job, a batch job on a cluster). Its numbers are those of
#' [fit_island()], [attribute_cases()] and [self_attribution()] called with
#' the same arguments and seed.
#'
#' @section Putting the tool on the PATH:
#' The tool is an `Rscript` script inside the installed package. Its path is
#' printed by
#'
#' `Rscript -e 'cat(system.file("bin", "tarnwick", package = "tarnwick"))'`
#'
#' Link it into a directory of the `PATH`, for example
#'
#' `ln -s "$(Rscript -e 'cat(system.file("bin", "tarnwick", package = "tarnwick"))')" ~/.local/bin/tarnwick`
#'
#' or call it with `Rscript` and that path.
#'
#' @section Commands:
#' \describe{
#'   \item{`tarnwick fit FILE --source COL --human LABEL --loci LOCI --out DIR`}{
#'     Reads a CSV or TSV file of isolates (optionally compressed with gzip),
#'     one row per isolate, fits the island model and writes into `DIR` the
#'     fit (`fit.rds`), the summary of the parameters (`parameters.csv`),
#'     their posterior draws (`draws.csv`) and a one-page report of the
#'     traces and of the source shares of the human cases (`report.png`).
#'     `--loci` takes column names separated by commas, or 1-based column
#'     positions and ranges such as `4-43`. With `--profiles PROFILES`, `FILE`
#'     is a list of isolates with a sequence type column (`--st`, by default
#'     the name of the profile table's first column) and `PROFILES` a
#'     sequence type profile table, as typing databases publish them: the
#'     sequence type, then one column per locus; the two are joined by
#'     sequence type and `--loci` names (or counts) columns of the profile
#'     table. Fit settings: `--chains`, `--samples`, `--burnin`, `--thin`,
#'     `--seed`, `--threads`; as with [fit_island()], the chains are then
#'     extended until they meet the convergence rule, within
#'     `--max-minutes` if given, while `--fixed` runs exactly `--samples`
#'     draws per chain; missing calls: `--missing`, `--drop-missing`.}
#'   \item{`tarnwick attribute FIT.rds --out DIR`}{Attributes the human cases
#'     of a saved fit and writes the shares with their intervals
#'     (`shares.csv`), the probability of each source for each case
#'     (`cases.csv`), the shares plot (`shares.png`) and the attribution
#'     (`attribution.rds`). `--covariate COL` gives shares per level of a
#'     column of the human cases (several columns separated by commas);
#'     `--group NAME=A,B`, which may be repeated, reports sources A and B
#'     summed as NAME (the `groups` of [attribute_cases()]); `--prior`,
#'     `--draws`, `--seed` and `--interval` set the attribution.}
#'   \item{`tarnwick self-attribution FILE --source COL --human LABEL --loci LOCI --out DIR`}{
#'     Holds out source isolates, fits without them and writes how well their
#'     sources are recovered: the accuracy per source (`accuracy.csv`), the
#'     confusion matrix (`confusion.csv`, `confusion.png`), every held-out
#'     isolate (`held-out.csv`) and the result (`self-attribution.rds`).
#'     It reads its input as `fit` does and takes `--holdout`, `--folds`
#'     and `--weights` besides the fit settings.}
#' }
#' Every command takes `--help`. Progress and messages go to the standard
#' error stream, results only into files; the standard output stays empty.
#' The exit status is 0 on success, 1 with a one-line message on standard
#' error when the input or an option is wrong, and 130 when interrupted.
#'
#' @section Parallel runs:
#' `--workers N` runs the chains of a fit (or the folds of a
#' self-attribution) on `N` local R sessions. `--plan` takes any other
#' [future::plan()] as R code, for example
#' `--plan "tweak(multisession, workers = 8)"` or
#' `--plan future.batchtools::batchtools_slurm` for one Slurm job per chain
#' (with a template file `batchtools.slurm.tmpl` in the working directory);
#' see `vignette("pipelines", package = "tarnwick")`. Results do not depend
#' on the plan.
#'
#' @examples
#' tool <- system.file("bin", "tarnwick", package = "tarnwick")
#' tool
#' \dontrun{
#' system2(tool, c("fit", tarnwick_example("alberta_cgf40"),
#'                 "--source", "source", "--human", "Human", "--loci", "4-43",
#'                 "--drop-missing", "--chains", "2", "--out", "results"))
#' }
#' @name tarnwick-cli
#' @aliases tarnwick_cli
NULL

# Runs the command-line tool with its arguments (those after the script
# name) and returns the exit status, so that the script stays a one-liner
# and every branch can be tested in a session. Nothing is written to the
# standard output but help and version texts.
cli_main <- function(args = commandArgs(trailingOnly = TRUE)) {
  args <- as.character(args)
  if (length(args) == 0L) {
    cli_usage(stderr())
    return(1L)
  }
  if (args[1L] %in% c("-h", "--help", "help")) {
    cli_usage(stdout())
    return(0L)
  }
  if (args[1L] %in% c("--version", "-V")) {
    cat("tarnwick", as.character(utils::packageVersion("tarnwick")), "\n")
    return(0L)
  }
  command <- args[1L]
  run <- cli_commands[[command]]
  if (is.null(run)) {
    cli_complain("tarnwick", "unknown command \"", command, "\"; the ",
                 "commands are ", paste(names(cli_commands), collapse = ", "),
                 " (see tarnwick --help).")
    return(1L)
  }
  cli_guard(paste("tarnwick", command), function() run(args[-1L]))
}

# Evaluates `run()` and turns its outcome into an exit status: 0, 1 for an
# error (one line on standard error, never a traceback), 130 for an
# interrupt, as shells expect of a command stopped by Ctrl-C. Warnings are
# shown as they come, on one line each.
cli_guard <- function(prefix, run) {
  tryCatch(
    withCallingHandlers({
      run()
      0L
    }, warning = function(w) {
      cli_complain(prefix, "warning: ", cli_one_line(conditionMessage(w)))
      invokeRestart("muffleWarning")
    }),
    error = function(e) {
      cli_complain(prefix, cli_one_line(conditionMessage(e)))
      1L
    },
    interrupt = function(e) {
      cli_complain(prefix, "interrupted")
      130L
    }
  )
}

cli_complain <- function(prefix, ...) {
  cat(prefix, ": ", ..., "\n", sep = "", file = stderr())
}

# A condition message as one line: the nested "Error in f() :" headers that
# some parsers add are dropped, the rest joined with spaces, and the R
# argument names the functions quote are replaced by the tool's options.
cli_one_line <- function(message) {
  lines <- trimws(unlist(strsplit(message, "\n", fixed = TRUE)))
  lines <- lines[nzchar(lines) & !grepl("^Error in .*:$", lines)]
  line <- paste(lines, collapse = " ")
  for (arg in names(cli_flags)) {
    line <- gsub(paste0("`", arg, "`"), cli_flags[[arg]], line, fixed = TRUE)
  }
  line
}

# The options of the tool by the R argument they set.
cli_flags <- c(
  data = "the input", source = "--source", human = "--human",
  loci = "--loci", st = "--st", missing = "--missing",
  drop_missing = "--drop-missing", chains = "--chains",
  samples = "--samples", burnin = "--burnin", thin = "--thin",
  seed = "--seed", threads = "--threads", covariate = "--covariate",
  groups = "--group", prior = "--prior", draws = "--draws",
  interval = "--interval", holdout = "--holdout", folds = "--folds",
  weights = "--weights"
)

cli_usage <- function(file) {
  cat(
    "Usage: tarnwick COMMAND [options]\n\n",
    "Source attribution of human cases from multilocus sequence types.\n\n",
    "Commands:\n",
    "  fit               fit the island model to a table of isolates\n",
    "  attribute         attribute the human cases of a saved fit\n",
    "  self-attribution  how well held-out source isolates are recovered\n\n",
    "Run 'tarnwick COMMAND --help' for the options of a command,\n",
    "'tarnwick --version' for the version. Results go into the files of\n",
    "--out DIR; progress and messages to standard error.\n",
    sep = "", file = file
  )
}

# Options shared by the commands that read isolates and fit.
cli_input_options <- function() {
  c(list(
    cli_option("--source", "COL", "Column of the population of each isolate (required)."),
    cli_option("--human", "LABEL", "Label of the human cases in the source column (required)."),
    cli_option("--loci", "LOCI", "Locus columns: names separated by commas, or 1-based",
               "positions and ranges such as 4-43 (required)."),
    cli_option("--st", "COL", "Sequence type column. With --profiles, the column of",
               "the isolate list to join on (default: the name of",
               "the profile table's first column)."),
    cli_option("--profiles", "FILE", "Sequence type profile table (ST, then one column per",
               "locus) to join to the isolate list by ST; --loci then",
               "refers to its columns."),
    cli_option("--missing", "CODES", "Allele calls that mean a missing call, separated by",
               "commas (default: empty and ?; NA always)."),
    optparse::make_option("--drop-missing", dest = "drop_missing",
                          action = "store_true", default = FALSE,
                          help = "Leave out isolates with a missing call instead of stopping."),
    cli_option("--chains", "N", "Number of chains."),
    cli_option("--samples", "N", "Recorded draws per chain."),
    cli_option("--burnin", "N", "Burn-in, in blocks of --thin iterations."),
    cli_option("--thin", "N", "Iterations per recorded draw."),
    cli_option("--seed", "N", "Seed of the run (default: drawn at random and reported)."),
    cli_option("--threads", "N", "Threads within a chain."),
    optparse::make_option("--fixed", action = "store_true", default = FALSE,
                          help = paste("Run exactly --samples draws per chain. By default the",
                                       "chains are extended until every R-hat <= 1.01 and",
                                       "every bulk and tail ESS >= 400, or the budget is spent.")),
    optparse::make_option("--max-minutes", dest = "max_minutes", metavar = "M",
                          help = "Time budget for extending the chains (default: none).")
  ), cli_common_options())
}

# An option that takes a value; its help is the text of the other arguments
# run together.
cli_option <- function(flag, metavar, ...) {
  optparse::make_option(flag, metavar = metavar, help = paste(...))
}

cli_common_options <- function() {
  list(
    cli_option("--workers", "N", "Run on N local R sessions (default: one)."),
    cli_option("--plan", "STRATEGY", "Any future plan instead, as R code: multisession,",
               "'tweak(multisession, workers = 8)' or",
               "future.batchtools::batchtools_slurm."),
    cli_option("--out", "DIR", "Directory for the result files, made if absent (required)."),
    optparse::make_option("--quiet", action = "store_true", default = FALSE,
                          help = "No progress or messages, only warnings and errors.")
  )
}

# Parses the arguments of one command. --group may be repeated, which the
# parser does not allow, so its values are taken out first.
cli_parse <- function(args, usage, description, options, positional) {
  groups <- character()
  keep <- rep(TRUE, length(args))
  i <- 1L
  while (i <= length(args)) {
    if (args[i] == "--group") {
      if (i == length(args)) stop("--group needs a value such as NAME=A,B.")
      groups <- c(groups, args[i + 1L])
      keep[c(i, i + 1L)] <- FALSE
      i <- i + 2L
    } else {
      if (startsWith(args[i], "--group=")) {
        groups <- c(groups, sub("^--group=", "", args[i]))
        keep[i] <- FALSE
      }
      i <- i + 1L
    }
  }
  parser <- optparse::OptionParser(usage = usage, option_list = options,
                                   description = description)
  parsed <- optparse::parse_args(parser, args = args[keep],
                                 positional_arguments = TRUE,
                                 print_help_and_exit = FALSE)
  opt <- parsed$options
  if (isTRUE(opt$help)) {
    optparse::print_help(parser)
    return(NULL)
  }
  if (length(parsed$args) != length(positional)) {
    stop("expected ", paste(positional, collapse = " and "), ", got ",
         if (length(parsed$args)) paste(parsed$args, collapse = " ") else
           "none", " (see --help).")
  }
  if (is.null(opt$out)) stop("--out DIR is required (see --help).")
  opt$group <- if (length(groups)) groups
  opt$files <- stats::setNames(as.list(parsed$args), positional)
  opt
}

cli_fit <- function(args) {
  opt <- cli_parse(
    args,
    usage = "tarnwick fit FILE --source COL --human LABEL --loci LOCI --out DIR [options]",
    description = paste(
      "Fits the island model to the isolates of FILE (CSV or TSV, optionally",
      "gzipped) and writes fit.rds, parameters.csv, draws.csv and report.png",
      "into DIR."),
    options = cli_input_options(), positional = "FILE"
  )
  if (is.null(opt)) return(invisible())
  cli_with_session(opt, {
    input <- cli_input(opt)
    out <- cli_out_dir(opt$out)
    fit <- cli_call("fit_island", input$args,
                    c(input$table, cli_fit_settings(opt), cli_fit_target(opt)),
                    data = input$data)
    cli_say(opt, "Fitted ", length(fit$chains), " chains of ",
            fit$settings$samples, " draws; seed ", fit$seed, ".")
    shares <- attribute_cases(fit, seed = fit$seed)
    cli_write(opt, saveRDS, fit, out, "fit.rds")
    cli_write(opt, cli_csv, as.data.frame(summary(fit)), out, "parameters.csv")
    cli_write(opt, cli_csv, as.data.frame(fit), out, "draws.csv")
    cli_write(opt, cli_report, list(fit = fit, shares = shares), out,
              "report.png")
  })
}

cli_attribute <- function(args) {
  options <- c(list(
    cli_option("--covariate", "COL", "Shares per level of this column of the human cases",
               "(several separated by commas: their combinations)."),
    cli_option("--prior", "ALPHA", "Dirichlet concentration: one number, one per source",
               "separated by commas, or SOURCE=ALPHA pairs."),
    cli_option("--draws", "N", "Draws of the shares kept per recorded iteration."),
    cli_option("--seed", "N", "Seed of the attribution (default: drawn at random and reported)."),
    cli_option("--interval", "P", "Probability of the credible intervals (default 0.95)."),
    cli_option("--group", "NAME=A,B", "Report sources A and B summed as NAME; may be",
               "repeated for several groups.")
  ), cli_common_options())
  opt <- cli_parse(
    args,
    usage = "tarnwick attribute FIT.rds --out DIR [options]",
    description = paste(
      "Attributes the human cases of a fit saved by 'tarnwick fit' and writes",
      "shares.csv, cases.csv, shares.png and attribution.rds into DIR."),
    options = options, positional = "FIT.rds"
  )
  if (is.null(opt)) return(invisible())
  cli_with_session(opt, {
    fit <- cli_read_fit(opt$files[["FIT.rds"]])
    out <- cli_out_dir(opt$out)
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
    cli_write(opt, saveRDS, shares, out, "attribution.rds")
    cli_write(opt, cli_csv, as.data.frame(summary_table), out, "shares.csv")
    cli_write(opt, cli_csv, as.data.frame(case_probabilities(shares)), out,
              "cases.csv")
    cli_write(opt, cli_png, plot(shares, interval = interval), out,
              "shares.png")
  })
}

cli_self_attribution <- function(args) {
  options <- c(cli_input_options(), list(
    cli_option("--holdout", "P", "Share of each source to hold out in one fit (default 0.2)."),
    cli_option("--folds", "K", "Hold out each of K folds in turn instead (K fits)."),
    cli_option("--weights", "W", "'shares' (default): weigh sources by their estimated",
               "shares; 'equal': by likelihood alone.")
  ))
  opt <- cli_parse(
    args,
    usage = "tarnwick self-attribution FILE --source COL --human LABEL --loci LOCI --out DIR [options]",
    description = paste(
      "Holds out source isolates of FILE, fits without them and writes how well",
      "their sources are recovered: accuracy.csv, confusion.csv, confusion.png,",
      "held-out.csv and self-attribution.rds into DIR."),
    options = options, positional = "FILE"
  )
  if (is.null(opt)) return(invisible())
  cli_with_session(opt, {
    input <- cli_input(opt)
    out <- cli_out_dir(opt$out)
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
    cli_write(opt, saveRDS, check, out, "self-attribution.rds")
    cli_write(opt, cli_csv, accuracy, out, "accuracy.csv")
    cli_write(opt, cli_csv, confusion, out, "confusion.csv")
    cli_write(opt, cli_csv, check$cases, out, "held-out.csv")
    cli_write(opt, cli_png, plot(check), out, "confusion.png")
  })
}

cli_commands <- list(fit = cli_fit, attribute = cli_attribute,
                     `self-attribution` = cli_self_attribution)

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

# The isolate data of a fit or self-attribution: the file read, joined to a
# profile table if one is given, with the arguments naming its columns and
# those that shape the isolate table.
cli_input <- function(opt) {
  for (flag in c("source", "human", "loci")) {
    if (is.null(opt[[flag]])) stop("--", flag, " is required (see --help).")
  }
  file <- opt$files[["FILE"]]
  data <- cli_read_table(file)
  cli_say(opt, "Read ", nrow(data), " isolates from ", file, ".")
  st <- opt$st
  if (is.null(opt$profiles)) {
    loci <- cli_loci(opt$loci, names(data), "the columns of the isolate file")
  } else {
    profiles <- cli_read_table(opt$profiles)
    cli_say(opt, "Read ", nrow(profiles), " sequence type profiles from ",
            opt$profiles, ".")
    if (is.null(st)) st <- names(profiles)[1L]
    loci <- cli_loci(opt$loci, names(profiles), "the columns of the profile table")
    data <- cli_join_profiles(data, profiles, st, loci, opt$drop_missing)
  }
  list(
    data = data,
    args = cli_compact(list(source = opt$source, human = opt$human,
                            loci = loci, st = st)),
    table = cli_compact(list(
      missing = if (!is.null(opt$missing)) c(NA, cli_split(opt$missing)),
      drop_missing = if (opt$drop_missing) TRUE
    ))
  )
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
    threads = cli_number(opt$threads, "--threads")
  ))
}

# Reads a CSV or TSV file, compressed or not, as read.csv() or read.delim()
# would, but keeping the column names as written so that --loci and the
# other options can use them. The separator comes from the file name
# (.csv, .tsv or .tab, before any .gz), else from the first line.
cli_read_table <- function(path) {
  if (!file.exists(path) || dir.exists(path)) {
    stop("file \"", path, "\" does not exist.")
  }
  first <- tryCatch(readLines(path, n = 1L, warn = FALSE),
                    error = function(e) character())
  if (length(first) == 0L || !nzchar(trimws(first))) {
    stop("file \"", path, "\" is empty.")
  }
  base <- sub("\\.(gz|bz2|xz)$", "", tolower(basename(path)))
  tab <- if (grepl("\\.(tsv|tab)$", base)) TRUE else if (grepl("\\.csv$", base))
    FALSE else lengths(gregexpr("\t", first)) > lengths(gregexpr(",", first))
  data <- tryCatch(
    if (tab) utils::read.delim(path, check.names = FALSE) else
      utils::read.csv(path, check.names = FALSE),
    error = function(e) {
      stop("cannot read \"", path, "\" as ", if (tab) "TSV" else "CSV", ": ",
           conditionMessage(e), call. = FALSE)
    }
  )
  if (nrow(data) == 0L) stop("file \"", path, "\" has a header but no rows.")
  twice <- unique(names(data)[duplicated(names(data))])
  if (length(twice)) {
    stop("file \"", path, "\" has more than one column named ",
         show_some(quote_labels(twice)), ".")
  }
  data
}

# Column names from --loci: names separated by commas, 1-based positions
# and ranges such as 4-43, in the order given.
cli_loci <- function(text, columns, where) {
  tokens <- cli_split(text)
  if (length(tokens) == 0L) stop("--loci names no column.")
  loci <- unlist(lapply(tokens, function(token) {
    if (grepl("^[0-9]+(-[0-9]+)?$", token)) {
      ends <- as.numeric(strsplit(token, "-", fixed = TRUE)[[1L]])
      positions <- seq(ends[1L], ends[length(ends)])
      if (any(positions < 1 | positions > length(columns))) {
        stop("--loci position ", token, " is outside ", where, " (1 to ",
             length(columns), ").")
      }
      columns[positions]
    } else {
      if (!token %in% columns) {
        stop("--loci names column \"", token, "\", which is not among ",
             where, ".")
      }
      token
    }
  }))
  if (anyDuplicated(loci)) {
    stop("--loci gives column \"", loci[anyDuplicated(loci)], "\" twice.")
  }
  loci
}

# Joins the profile of each isolate's sequence type to the isolate list,
# keeping the order of the list. Isolates whose type the table lacks stop
# the run, unless isolates with missing calls are to be dropped.
cli_join_profiles <- function(isolates, profiles, st, loci, drop_missing) {
  key <- names(profiles)[1L]
  if (!st %in% names(isolates)) {
    stop("the isolate list has no column \"", st, "\" to join the profiles ",
         "on; name its sequence type column with --st.")
  }
  if (key %in% loci) {
    stop("--loci includes \"", key, "\", the sequence type column of the ",
         "profile table.")
  }
  clash <- intersect(loci, names(isolates))
  if (length(clash)) {
    stop("column ", show_some(quote_labels(clash)), " is in the isolate ",
         "list and in the profile table.")
  }
  if (anyDuplicated(profiles[[key]])) {
    stop("the profile table lists sequence type ",
         profiles[[key]][anyDuplicated(profiles[[key]])], " more than once.")
  }
  row <- match(isolates[[st]], profiles[[key]])
  unknown <- unique(isolates[[st]][is.na(row) & !is.na(isolates[[st]])])
  if (length(unknown) && !drop_missing) {
    stop(sum(is.na(row) & !is.na(isolates[[st]])), " isolates have a ",
         "sequence type that the profile table lacks (", st, " ",
         show_some(unknown), "); use --drop-missing to leave them out.")
  }
  joined <- cbind(isolates, profiles[row, loci, drop = FALSE])
  rownames(joined) <- NULL
  joined
}

cli_read_fit <- function(path) {
  if (!file.exists(path) || dir.exists(path)) {
    stop("file \"", path, "\" does not exist.")
  }
  fit <- tryCatch(readRDS(path), error = function(e) NULL)
  if (!inherits(fit, "tarnwick_fit")) {
    stop("\"", path, "\" is not a fit saved by 'tarnwick fit'.")
  }
  fit
}

cli_out_dir <- function(path) {
  if (file.exists(path) && !dir.exists(path)) {
    stop("--out \"", path, "\" is a file, not a directory.")
  }
  if (!dir.exists(path) && !dir.create(path, recursive = TRUE,
                                       showWarnings = FALSE)) {
    stop("cannot create the directory \"", path, "\" of --out.")
  }
  path
}

cli_write <- function(opt, writer, value, dir, name) {
  path <- file.path(dir, name)
  writer(value, path)
  cli_say(opt, "Wrote ", path)
}

cli_csv <- function(x, path) {
  utils::write.csv(x, path, row.names = FALSE)
}

cli_png <- function(plot, path, width = 8, height = 5) {
  ggplot2::ggsave(path, plot, width = width, height = height, dpi = 150)
}

# One page: what was fitted, the traces of every parameter by chain, and
# the shares of the human cases.
cli_report <- function(x, path) {
  fit <- x$fit
  small <- ggplot2::theme(text = ggplot2::element_text(size = 8))
  trace_plot <- plot(fit) + ggplot2::labs(title = "Traces of the parameters") +
    small
  shares_plot <- plot(x$shares) +
    ggplot2::labs(title = "Shares of the human cases") + small
  rhat <- worst_rhat(fit)
  s <- fit$settings
  header <- c(
    paste0("Island model fit: ", s$chains, " chains x ", s$samples,
           " draws, burn-in ", s$burnin, " x ", s$thin, " iterations, seed ",
           fit$seed),
    paste0(fit$isolates$counts[1L], " human cases; sources ",
           paste(fit$sources, fit$isolates$counts[-1L], collapse = ", "),
           "; worst R-hat ", if (is.na(rhat$value)) "not available" else
             paste0(formatC(rhat$value, format = "f", digits = 3), " (",
                    rhat$variable, ")"))
  )
  grDevices::png(path, width = 8.5, height = 11, units = "in", res = 150)
  on.exit(grDevices::dev.off(), add = TRUE)
  grid::grid.newpage()
  layout <- grid::grid.layout(3L, 1L, heights = grid::unit(c(3, 2.2, 1),
                                                           c("lines", "null", "null")))
  grid::pushViewport(grid::viewport(layout = layout))
  grid::grid.text(paste(header, collapse = "\n"), x = 0.03, just = "left",
                  gp = grid::gpar(fontsize = 10),
                  vp = grid::viewport(layout.pos.row = 1L))
  print(trace_plot, vp = grid::viewport(layout.pos.row = 2L))
  print(shares_plot, vp = grid::viewport(layout.pos.row = 3L))
  invisible(path)
}

# --group values NAME=A,B as a named list of source labels.
cli_groups <- function(values) {
  if (is.null(values)) return(NULL)
  pairs <- regmatches(values, regexpr("=", values), invert = TRUE)
  bad <- vapply(pairs, function(p) length(p) != 2L || !nzchar(trimws(p[1L])) ||
                  length(cli_split(p[2L])) == 0L, logical(1))
  if (any(bad)) {
    stop("--group takes NAME=A,B (a group name and its sources), not \"",
         values[bad][1L], "\".")
  }
  stats::setNames(lapply(pairs, function(p) cli_split(p[2L])),
                  vapply(pairs, function(p) trimws(p[1L]), character(1)))
}

# --prior: one number, numbers separated by commas, or SOURCE=ALPHA pairs.
cli_prior <- function(value) {
  if (is.null(value)) return(NULL)
  tokens <- cli_split(value)
  named <- grepl("=", tokens, fixed = TRUE)
  if (any(named) && !all(named)) {
    stop("--prior takes numbers or SOURCE=ALPHA pairs, not both.")
  }
  labels <- if (all(named)) trimws(sub("=.*$", "", tokens))
  numbers <- vapply(sub("^.*=", "", tokens), cli_number, numeric(1),
                    flag = "--prior", whole = FALSE, USE.NAMES = FALSE)
  stats::setNames(numbers, labels)
}

# A number from an option's text, or NULL when the option was not given.
cli_number <- function(value, flag, whole = TRUE) {
  if (is.null(value)) return(NULL)
  number <- suppressWarnings(as.numeric(value))
  if (length(number) != 1L || is.na(number) || !is.finite(number) ||
      (whole && number != round(number))) {
    stop(flag, " must be ", if (whole) "a whole number" else "a number",
         ", not \"", value, "\".")
  }
  if (whole && abs(number) <= .Machine$integer.max) as.integer(number) else
    number
}

cli_split <- function(value) {
  parts <- trimws(strsplit(value, ",", fixed = TRUE)[[1L]])
  parts[nzchar(parts)]
}

cli_compact <- function(x) {
  x[!vapply(x, is.null, logical(1))]
}
