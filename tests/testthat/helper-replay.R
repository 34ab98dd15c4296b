# Small seeded results of every entry point of a fit, reduced to what a
# reshaping of the code must keep: draws, likelihood arrays, settings,
# console lines and messages. tools/make-fit-replay.R stores them once from
# a known-good build in fixtures/fit-replay.rds; test-fit-replay.R computes
# them again and expects them identical. Only what varies between runs of
# the same chains is left out: run times, the call, file paths.

# A fit, an update or an attribution without its call and run times.
replay_strip <- function(x) {
  x$call <- NULL
  x$settings$threads <- NULL
  # The record of left-out isolates came after the stored results; the
  # numbers do not depend on it, and test-report.R checks it.
  if (is.list(x$isolates)) x$isolates$dropped <- NULL
  # So is an attribution's copy of the fit's convergence status.
  if (inherits(x, "tarnwick_attribution")) x$convergence <- NULL
  if (!is.null(x$chains)) {
    x$chains <- lapply(x$chains, function(chain) {
      chain$seconds <- NULL
      chain
    })
  }
  unclass(x)
}

# Evaluates `code`, returning its value with the messages and warnings it
# raised (other than the convergence warning of short chains, kept as its
# class alone).
replay_conditions <- function(code) {
  said <- character()
  value <- withCallingHandlers(code,
    message = function(m) {
      said <<- c(said, paste("message:", conditionMessage(m)))
      invokeRestart("muffleMessage")
    },
    warning = function(w) {
      said <<- c(said, paste("warning:", class(w)[1L], conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
  list(value = value, conditions = said)
}

# The bundled data cut to a few isolates per group and a few loci, with a
# missing call so that dropping is part of the record.
replay_slice <- function() {
  cgf <- utils::read.csv(tarnwick_example("alberta_cgf40"))
  rows <- sort(unlist(lapply(split(seq_len(nrow(cgf)), cgf$source), head, 12L)))
  columns <- grep("^cj", names(cgf), value = TRUE)[seq_len(10L)]
  slice <- cgf[rows, c("isolate", "source", "year", columns)]
  slice[3L, columns[2L]] <- NA
  slice
}

# Runs the command-line tool in this session on files in `dir` and reads
# back what it wrote.
replay_cli <- function(dir, data) {
  csv <- file.path(dir, "isolates.csv")
  utils::write.csv(data, csv, row.names = FALSE)
  loci <- grep("^cj", names(data), value = TRUE)
  profile <- do.call(paste, data[loci])
  st <- match(profile, unique(profile))
  profiles <- data.frame(ST = unique(st), clonal_complex = "cc",
                         data[!duplicated(profile), loci], check.names = FALSE)
  profiles <- profiles[order(-profiles$ST), ]
  list_file <- file.path(dir, "isolates.tsv")
  profile_file <- file.path(dir, "profiles.tsv")
  utils::write.table(data.frame(isolate = data$isolate, source = data$source,
                                year = data$year, ST = st),
                     list_file, sep = "\t", quote = FALSE, row.names = FALSE)
  utils::write.table(profiles, profile_file, sep = "\t", quote = FALSE,
                     row.names = FALSE)
  settings <- c("--chains", "2", "--samples", "6", "--burnin", "2", "--thin",
                "3", "--seed", "11", "--threads", "2", "--fixed", "--quiet",
                "--sampler", "fixed")
  # What the tool says on the standard error, with the directory taken out.
  said <- list()
  run <- function(args) {
    status <- NULL
    err <- utils::capture.output(status <- tarnwick:::cli_main(args),
                                 type = "message")
    if (!identical(status, 0L)) stop("the tool ended with status ", status)
    said[[args[1L]]] <<- c(said[[args[1L]]], gsub(dir, "<dir>", err, fixed = TRUE))
  }
  out <- function(name) file.path(dir, name)
  run(c("fit", csv, "--source", "source", "--human", "Human", "--loci", "4-13",
        "--drop-missing", "--out", out("fit"), settings))
  run(c("attribute", out("fit/fit.rds"), "--covariate", "year", "--group",
        "Farm=Cattle,Chicken", "--seed", "2", "--draws", "2", "--out",
        out("attribute")))
  run(c("fit", list_file, "--profiles", profile_file, "--source", "source",
        "--human", "Human", "--loci", "3-12", "--drop-missing", "--out",
        out("profiles"), settings))
  read <- function(name) utils::read.csv(out(name), check.names = FALSE)
  list(
    stderr = said,
    fit = replay_strip(readRDS(out("fit/fit.rds"))),
    parameters = read("fit/parameters.csv"),
    draws = read("fit/draws.csv"),
    attribution = replay_strip(readRDS(out("attribute/attribution.rds"))),
    shares = read("attribute/shares.csv"),
    cases = read("attribute/cases.csv"),
    profiles_fit = replay_strip(readRDS(out("profiles/fit.rds"))),
    profiles_draws = read("profiles/draws.csv")
  )
}

# Every stored result, computed afresh.
replay_results <- function(dir = tempfile("replay")) {
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  slice <- replay_slice()
  loci <- grep("^cj", names(slice), value = TRUE)
  fixed <- replay_conditions(fit_island(
    slice, source = "source", human = "Human", loci = loci,
    drop_missing = TRUE, chains = 2, samples = 10, burnin = 4, thin = 4,
    seed = 5, threads = 2, target = NULL, sampler = "fixed"))
  updated <- replay_conditions(update(fixed$value, samples = 6, threads = 2,
                                      target = NULL))
  # Small enough to run to its budget: the draws are halved and the thin
  # doubled along the way.
  extended <- replay_conditions(fit_island(
    fit_fixture_data(), source = "host", human = "Human",
    loci = c("a", "b", "c"), chains = 2, samples = 8, burnin = 2, thin = 3,
    seed = 7, threads = 2, sampler = "fixed",
    target = fit_target(max_iterations = 400, max_draws = 12)))
  overall <- replay_conditions(attribute_cases(fixed$value, seed = 3,
                                               burnin = 200, draws = 2))
  by_year <- replay_conditions(attribute_cases(
    fixed$value, covariate = "year", groups = list(Farm = c("Cattle", "Chicken")),
    seed = 4, burnin = 100, draws = 2))
  check <- replay_conditions(self_attribution(
    fit_fixture_data(), source = "host", human = "Human",
    loci = c("a", "b", "c"), chains = 2, samples = 6, burnin = 2, thin = 3,
    threads = 2, target = NULL, seed = 9, sampler = "fixed", attribution = list(burnin = 50)))
  check_equal <- replay_conditions(self_attribution(
    fit_fixture_data(), source = "host", human = "Human",
    loci = c("a", "b", "c"), chains = 2, samples = 6, burnin = 2, thin = 3,
    threads = 2, target = NULL, seed = 9, sampler = "fixed", folds = 2, weights = "equal"))
  strip_all <- function(x) {
    x$value <- replay_strip(x$value)
    x
  }
  list(
    fixed = strip_all(fixed),
    updated = strip_all(updated),
    extended = strip_all(extended),
    attribution = strip_all(overall),
    attribution_by_year = strip_all(by_year),
    case_probabilities = case_probabilities(by_year$value),
    self_attribution = strip_all(check),
    self_attribution_folds = strip_all(check_equal),
    cli = replay_cli(dir, slice)
  )
}
