# The options of the command-line tool, in one table: each option's flag,
# the value it takes, its help, the group of options it belongs to and the
# argument of the package's R functions it sets. The commands' option lists
# (in the order --help shows them) and the map from R argument names to
# flags that error messages are translated with are both read from it.

# One row of the table. `metavar` NA makes a switch (TRUE when given);
# `arg` is the R argument the option sets, where it sets one; `default` is
# what --help shows as the value used when the option is not given.
cli_option_row <- function(group, flag, metavar, help, arg = NA_character_,
                           default = NA_character_) {
  list(group = group, flag = flag, metavar = metavar, help = help, arg = arg,
       default = default)
}

cli_option_table <- function() {
  row <- cli_option_row
  list(
    # Reading isolates and fitting: fit and self-attribution.
    row("input", "--source", "COL", "Column of the population of each isolate (required).", "source"),
    row("input", "--human", "LABEL", "Label of the human cases in the source column (required).", "human"),
    row("input", "--loci", "LOCI", paste("Locus columns: names separated by commas, or 1-based",
                                         "positions and ranges such as 4-43 (required)."), "loci"),
    row("input", "--st", "COL", paste("Sequence type column. With --profiles, the column of",
                                      "the isolate list to join on (default: the name of",
                                      "the profile table's first column)."), "st"),
    row("input", "--profiles", "FILE", paste("Sequence type profile table (ST, then one column per",
                                             "locus) to join to the isolate list by ST; --loci then",
                                             "refers to its columns.")),
    row("input", "--missing", "CODES", paste("Allele calls that mean a missing call, separated by",
                                             "commas; NA always counts."), "missing",
        default = "empty and ?"),
    row("input", "--drop-missing", NA, "Leave out isolates with a missing call instead of stopping.",
        "drop_missing", default = "off: stop"),
    row("input", "--chains", "N", "Number of chains.", "chains", default = "4"),
    row("input", "--samples", "N", paste("Recorded draws per chain before any extension;",
                                         "extension keeps at most 1000 per chain."), "samples",
        default = "200"),
    row("input", "--burnin", "N", "Burn-in, in blocks of --thin iterations.", "burnin",
        default = "100"),
    row("input", "--thin", "N", "Iterations per recorded draw.", "thin", default = "100"),
    row("input", "--seed", "N", "Seed of the run.", "seed",
        default = "drawn at random and reported"),
    row("input", "--threads", "N", "Threads of all chains.", "threads",
        default = "all cores"),
    row("input", "--fixed", NA, paste("Run exactly --samples draws per chain. Otherwise the",
                                      "chains are extended until every R-hat <= 1.01 and",
                                      "every bulk and tail ESS >= 400, or the budget is spent."),
        default = "off: extend"),
    row("input", "--sampler", "NAME", paste("'adaptive': steps tuned during the burn-in;",
                                            "'fixed': the fixed steps of earlier versions."),
        "sampler", default = "adaptive"),
    row("input", "--max-minutes", "M", "Time budget for extending the chains.", default = "none"),

    # Attributing a saved fit.
    row("attribution", "--covariate", "COL", paste("Shares per level of this column of the human cases",
                                                   "(several separated by commas: their combinations)."),
        "covariate", default = "none: overall shares"),
    row("attribution", "--prior", "ALPHA", paste("Dirichlet concentration: one number, one per source",
                                                 "separated by commas, or SOURCE=ALPHA pairs."), "prior",
        default = "1"),
    row("attribution", "--draws", "N", "Draws of the shares kept per recorded iteration.", "draws",
        default = "5"),
    row("attribution", "--seed", "N", "Seed of the attribution.", "seed",
        default = "drawn at random and reported"),
    row("attribution", "--interval", "P", "Probability of the credible intervals.",
        "interval", default = "0.95"),
    row("attribution", "--group", "NAME=A,B", paste("Report sources A and B summed as NAME; may be",
                                                    "repeated for several groups."), "groups",
        default = "none"),
    # Every command.
    row("common", "--workers", "N", "Run on N local R sessions.", default = "one: this session"),
    row("common", "--plan", "STRATEGY", paste("A future strategy instead, as R code that the tool",
                                              "evaluates: a strategy's name or a call of it with",
                                              "constant arguments, such as multisession,",
                                              "'multisession(workers = 8)' or",
                                              "future.batchtools::batchtools_slurm."),
        default = "sequential"),
    row("common", "--out", "DIR", paste("Directory for the result files, made if absent",
                                        "(required).")),
    row("common", "--quiet", NA, "No progress or messages, only warnings and errors.",
        default = "off"),
    # Self-attribution.
    row("self_attribution", "--holdout", "P", "Share of each source to hold out in one fit.",
        "holdout", default = "0.2"),
    row("self_attribution", "--folds", "K", "Hold out each of K folds in turn instead (K fits).", "folds",
        default = "none: one holdout"),
    row("self_attribution", "--weights", "W", paste("'shares': weigh sources by their estimated",
                                                    "shares; 'equal': by likelihood alone."), "weights",
        default = "shares"),
    # Continuing a saved fit.
    row("update", "--samples", "N", paste("Recorded draws to add to each chain; without it the",
                                          "chains are extended to the convergence target."),
        "samples", default = "none: extend to the target"),
    row("update", "--threads", "N", "Threads within a chain.", "threads",
        default = "the cores shared among the chains"),
    row("update", "--max-minutes", "M", "Time budget for extending the chains.", default = "none"),
    # Fit and update: what an unconverged fit does to the exit status.
    row("converge", "--fail-unconverged", NA, paste("Exit with status 3, after writing the files, when",
                                                  "the chains have not converged."),
        default = "off: exit 0 with a warning"),
    # The report of a saved fit.
    row("report", "--self-attribution", "FILE", paste("A self-attribution.rds written by",
                                                      "'tarnwick self-attribution', to report too."),
        "self_attribution", default = "none"),
    row("report", "--title", "TEXT", "Title of the report.", "title",
        default = "Source attribution report")
  )
}

# The parser options of the given groups, in the order of the groups and,
# within each, of the table. An option's value lands under its flag with
# dashes turned into underscores (--drop-missing as `drop_missing`).
cli_options <- function(groups) {
  table <- cli_option_table()
  rows <- unlist(lapply(groups, function(g) {
    Filter(function(row) row$group == g, table)
  }), recursive = FALSE)
  lapply(rows, function(row) {
    dest <- gsub("-", "_", sub("^--", "", row$flag), fixed = TRUE)
    help <- if (is.na(row$default)) row$help else
      paste0(row$help, " [default: ", row$default, "]")
    if (is.na(row$metavar)) {
      optparse::make_option(row$flag, dest = dest, action = "store_true",
                            default = FALSE, help = help)
    } else {
      optparse::make_option(row$flag, dest = dest, metavar = row$metavar,
                            help = help)
    }
  })
}

# The flag of every R argument an option sets, for error messages; the
# data itself is the tool's input.
cli_flags <- function() {
  table <- cli_option_table()
  args <- vapply(table, function(row) row$arg, character(1))
  flags <- vapply(table, function(row) row$flag, character(1))
  set <- !is.na(args) & !duplicated(args)
  c(data = "the input", stats::setNames(flags[set], args[set]))
}

# A value that starts with a dash (`--chains -1`) would be taken for an
# option and the flag reported as lacking its value; joined to its flag
# (`--chains=-1`) it reaches the check of the value, whose message names
# what is wrong with it.
cli_attach_values <- function(args, options) {
  takes_value <- vapply(options, function(o) o@action == "store", logical(1))
  flags <- vapply(options, function(o) o@long_flag, character(1))[takes_value]
  out <- character()
  i <- 1L
  while (i <= length(args)) {
    if (args[i] %in% flags && i < length(args) &&
        grepl("^-[0-9.]", args[i + 1L])) {
      out <- c(out, paste0(args[i], "=", args[i + 1L]))
      i <- i + 2L
    } else {
      out <- c(out, args[i])
      i <- i + 1L
    }
  }
  out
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
  args <- cli_attach_values(args[keep], options)
  keep <- rep(TRUE, length(args))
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
