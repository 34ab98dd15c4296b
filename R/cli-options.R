# The options of the command-line tool, in one table: each option's flag,
# the value it takes, its help, the group of options it belongs to and the
# argument of the package's R functions it sets. The commands' option lists
# (in the order --help shows them) and the map from R argument names to
# flags that error messages are translated with are both read from it.

# One row of the table. `metavar` NA makes a switch (TRUE when given);
# `arg` is the R argument the option sets, where it sets one.
cli_option_row <- function(group, flag, metavar, help, arg = NA_character_) {
  list(group = group, flag = flag, metavar = metavar, help = help, arg = arg)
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
                                             "commas (default: empty and ?; NA always)."), "missing"),
    row("input", "--drop-missing", NA, "Leave out isolates with a missing call instead of stopping.",
        "drop_missing"),
    row("input", "--chains", "N", "Number of chains.", "chains"),
    row("input", "--samples", "N", "Recorded draws per chain.", "samples"),
    row("input", "--burnin", "N", "Burn-in, in blocks of --thin iterations.", "burnin"),
    row("input", "--thin", "N", "Iterations per recorded draw.", "thin"),
    row("input", "--seed", "N", "Seed of the run (default: drawn at random and reported).", "seed"),
    row("input", "--threads", "N", "Threads of all chains (default: all cores).", "threads"),
    row("input", "--fixed", NA, paste("Run exactly --samples draws per chain. By default the",
                                      "chains are extended until every R-hat <= 1.01 and",
                                      "every bulk and tail ESS >= 400, or the budget is spent.")),
    row("input", "--sampler", "NAME", paste("'adaptive' (default): steps tuned during the burn-in;",
                                            "'fixed': the fixed steps of earlier versions."),
        "sampler"),
    row("input", "--max-minutes", "M", "Time budget for extending the chains (default: none)."),
    # Attributing a saved fit.
    row("attribution", "--covariate", "COL", paste("Shares per level of this column of the human cases",
                                                   "(several separated by commas: their combinations)."),
        "covariate"),
    row("attribution", "--prior", "ALPHA", paste("Dirichlet concentration: one number, one per source",
                                                 "separated by commas, or SOURCE=ALPHA pairs."), "prior"),
    row("attribution", "--draws", "N", "Draws of the shares kept per recorded iteration.", "draws"),
    row("attribution", "--seed", "N", "Seed of the attribution (default: drawn at random and reported).",
        "seed"),
    row("attribution", "--interval", "P", "Probability of the credible intervals (default 0.95).",
        "interval"),
    row("attribution", "--group", "NAME=A,B", paste("Report sources A and B summed as NAME; may be",
                                                    "repeated for several groups."), "groups"),
    # Every command.
    row("common", "--workers", "N", "Run on N local R sessions (default: one)."),
    row("common", "--plan", "STRATEGY", paste("Any future plan instead, as R code: multisession,",
                                              "'tweak(multisession, workers = 8)' or",
                                              "future.batchtools::batchtools_slurm.")),
    row("common", "--out", "DIR", "Directory for the result files, made if absent (required)."),
    row("common", "--quiet", NA, "No progress or messages, only warnings and errors."),
    # Self-attribution.
    row("self_attribution", "--holdout", "P", "Share of each source to hold out in one fit (default 0.2).",
        "holdout"),
    row("self_attribution", "--folds", "K", "Hold out each of K folds in turn instead (K fits).", "folds"),
    row("self_attribution", "--weights", "W", paste("'shares' (default): weigh sources by their estimated",
                                                    "shares; 'equal': by likelihood alone."), "weights")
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
    if (is.na(row$metavar)) {
      optparse::make_option(row$flag, dest = dest, action = "store_true",
                            default = FALSE, help = row$help)
    } else {
      optparse::make_option(row$flag, dest = dest, metavar = row$metavar,
                            help = row$help)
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
