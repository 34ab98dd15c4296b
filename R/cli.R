#' The tarnwick command-line tool
#'
#' The package installs a command-line tool, `tarnwick`, that runs a fit, an
#' attribution, a continuation, a self-attribution or a report from files
#' and writes its results as files, so that it can be a step of a pipeline
#' (Snakemake, Nextflow, a cron job, a batch job on a cluster). Its numbers
#' are those of [fit_island()], [attribute_cases()], [update()][update.tarnwick_fit],
#' [self_attribution()] and [attribution_report()] called with the same
#' arguments and seed.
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
#'     Reads a CSV or TSV file of isolates (optionally compressed with gzip;
#'     `-` reads the standard input),
#'     one row per isolate, fits the island model and writes into `DIR` the
#'     fit (`fit.rds`), the summary of the parameters (`parameters.csv`),
#'     their posterior draws (`draws.csv`) and a one-page report of the
#'     traces and of the source shares of the human cases (`report.png`).
#'     Files are read strictly: a gzip file cut short, a row with another
#'     number of fields than the header, an unterminated quote or a NUL
#'     byte stops the run with the file and line, and bzip2 or xz files
#'     are refused (decompress them, or pipe them to `-`).
#'     `--loci` takes column names separated by commas, or 1-based column
#'     positions and ranges such as `4-43`. With `--profiles PROFILES`, `FILE`
#'     is a list of isolates with a sequence type column (`--st`, by default
#'     the name of the profile table's first column) and `PROFILES` a
#'     sequence type profile table, as typing databases publish them: the
#'     sequence type, then one column per locus; the two are joined by
#'     sequence type as [join_profiles()] joins them, and `--loci` names (or
#'     counts) columns of the profile table. Fit settings: `--chains`,
#'     `--samples`, `--burnin`, `--thin`, `--seed`, `--threads`, `--sampler`
#'     (`adaptive` or `fixed`); as with [fit_island()], the chains are then
#'     extended until they meet the convergence rule, within
#'     `--max-minutes` if given, while `--fixed` runs exactly `--samples`
#'     draws per chain; missing calls: `--missing`, `--drop-missing`.
#'     `--help` shows the default of every option.}
#'   \item{`tarnwick update FIT.rds --out DIR`}{Continues the chains of a
#'     saved fit exactly as [update()][update.tarnwick_fit] does:
#'     `--samples N` adds `N` draws to each chain; without it the chains are
#'     extended until they meet the convergence rule, within `--max-minutes`
#'     if given. `--threads` as for `fit`. It writes the same files as
#'     `fit`.}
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
#'   \item{`tarnwick report FIT.rds --out DIR`}{Writes the HTML report of
#'     [attribution_report()] as `report.html`: `--covariate`, `--group`,
#'     `--seed` and `--interval` as for `attribute`, `--prior` and `--draws`
#'     as its `attribution`, `--self-attribution SA.rds` (a result of
#'     `tarnwick self-attribution`) and `--title`.}
#' }
#' Every command takes `--help`. Progress and messages go to the standard
#' error stream, results only into files; the standard output stays empty.
#' Progress is a bar on a terminal and one line per block of the chains
#' otherwise (a log file keeps no redraws). Advice in messages names the
#' tool's options and commands (`--drop-missing`, `tarnwick update`), not R
#' code.
#'
#' @section Exit status:
#' \describe{
#'   \item{0}{Success.}
#'   \item{1}{The input or an option is wrong, or the work failed: one line
#'     on standard error names the cause.}
#'   \item{3}{With `--fail-unconverged` (`fit` and `update`): the chains have
#'     not met the convergence rule. The files are written all the same.}
#'   \item{130}{Interrupted (Ctrl-C).}
#' }
#'
#' @section Output files:
#' `--out DIR` is made if absent and checked to be writable (a file is made
#' in it and removed) before any work, so that an unwritable directory is
#' found before a long fit. Each file is written under a temporary name in
#' `DIR` and renamed when whole: a file under its final name is never half
#' written. `fit` and `update` write `fit.rds` first, then the files derived
#' from it. A command that fails or is interrupted removes the files it
#' wrote, except a whole `fit.rds`, which it keeps and names, and removes
#' the directories it made if they are left empty.
#'
#' @section Parallel runs:
#' `--workers N` runs the chains of a fit (or the folds of a
#' self-attribution) on `N` local R sessions. `--plan` takes another future
#' strategy (see [future::plan()]) as R code that the tool evaluates, as
#' a configuration file that you own would be; so that nothing else runs, it
#' must be one name of a strategy (`multisession`, or `pkg::name` from
#' another package), or a call of a strategy or of `tweak()` whose arguments
#' are named constants (numbers, strings, `TRUE`/`FALSE`, or `list()` and
#' `c()` of them), for example `--plan "multisession(workers = 8)"` or
#' `--plan future.batchtools::batchtools_slurm` for one Slurm job per chain
#' (with a template file `batchtools.slurm.tmpl` in the working directory).
#' Anything else (`system(...); sequential`, `q(status = 7)`) is refused with
#' status 1 and is not run. A strategy that cannot start its work (Slurm
#' not installed) stops with one line. See
#' `vignette("pipelines", package = "tarnwick")`. Results do not depend on
#' the plan.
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
  if (is.null(cli_commands[[command]])) {
    cli_complain("tarnwick", "unknown command \"", command, "\"; the ",
                 "commands are ", paste(names(cli_commands), collapse = ", "),
                 " (see tarnwick --help).")
    return(1L)
  }
  cli_guard(paste("tarnwick", command), function() cli_command(command, args[-1L]))
}

# Evaluates `run()` and turns its outcome into an exit status: 0, 1 for an
# error (one line on standard error, never a traceback), 130 for an
# interrupt, as shells expect of a command stopped by Ctrl-C. Warnings are
# shown as they come, on one line each, and each text once (the package
# warns of an unconverged fit in every step that uses it).
cli_guard <- function(prefix, run) {
  shown <- character()
  tryCatch(
    withCallingHandlers({
      status <- run()
      if (is.numeric(status) && length(status) == 1L) as.integer(status) else 0L
    }, warning = function(w) {
      text <- cli_one_line(conditionMessage(w))
      if (!text %in% shown) cli_complain(prefix, "warning: ", text)
      shown <<- c(shown, text)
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
# some parsers add are dropped, the rest joined with spaces, advice given in
# R syntax is rewritten as the tool's own (cli_advice), and the R argument
# names the functions quote are replaced by the tool's options. The R
# functions keep their messages for R users; only the tool's are changed.
cli_one_line <- function(message) {
  lines <- trimws(unlist(strsplit(message, "\n", fixed = TRUE)))
  lines <- lines[nzchar(lines) & !grepl("^Error in .*:$", lines)]
  line <- paste(lines, collapse = " ")
  advice <- cli_advice()
  for (k in seq_along(advice)) {
    line <- gsub(names(advice)[k], advice[[k]], line, fixed = TRUE)
  }
  flags <- cli_flags()
  for (arg in names(flags)) {
    line <- gsub(paste0("`", arg, "`"), flags[[arg]], line, fixed = TRUE)
  }
  line
}

# Advice in the package's messages that names R code, and what a user of
# the tool does instead.
cli_advice <- function() {
  c("Use `drop_missing = TRUE` to leave those isolates out" =
      "Use --drop-missing to leave those isolates out",
    "continue its chains with update()" =
      "continue its chains with 'tarnwick update FIT.rds --out DIR'")
}

# The tool's own help, with a line for every command.
cli_usage <- function(file) {
  summaries <- vapply(cli_commands, function(command) command$summary,
                      character(1))
  cat(
    "Usage: tarnwick COMMAND [options]\n\n",
    "Source attribution of human cases from multilocus sequence types.\n\n",
    "Commands:\n",
    paste0(sprintf("  %-18s%s\n", names(summaries), summaries), collapse = ""),
    "\n",
    "Run 'tarnwick COMMAND --help' for the options of a command,\n",
    "'tarnwick --version' for the version. Results go into the files of\n",
    "--out DIR; progress and messages to standard error.\n",
    sep = "", file = file
  )
}
