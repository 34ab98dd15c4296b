# Fuzzing the two surfaces a user reaches with a whole object or a whole
# command line: random damage to a saved fit before update() and
# attribute_cases(), and random options to each command of the tool.
#
#   Rscript tools/fuzz/surfaces.R --lib DIR [--damages N] [--cli N]
#                                 [--seed S] [--workers W] [--limit SECONDS]
#
# Every case runs in a forked child under a time limit, so that a crash or a
# hang is seen as one. A damaged fit must end in an error with a message, or,
# when it still passes validate_fit(), in the same result as the undamaged
# fit (what validation lets through must be immaterial), unless the damage
# turned a design or the priors into other valid ones ("other model": the
# continuation then follows the model it is given). A command line must
# end with status 0, 1, 3 (an unconverged fit under --fail-unconverged) or
# 130, and print nothing on the standard output. Prints one summary line per
# surface; the exit status is 1 when any case failed.

argv <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  k <- match(paste0("--", name), argv)
  if (is.na(k)) default else argv[[k + 1L]]
}
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
root <- normalizePath(file.path(here, "..", ".."))
lib <- normalizePath(opt("lib", file.path(root, ".lib")))
.libPaths(c(lib, .libPaths()))
n_damages <- as.integer(opt("damages", "500"))
n_cli <- as.integer(opt("cli", "500"))
seed <- as.integer(opt("seed", "1"))
workers <- as.integer(opt("workers", "4"))
limit <- as.numeric(opt("limit", "60"))

suppressPackageStartupMessages(library(tarnwick))
grDevices::pdf(NULL)
source(file.path(here, "exec.R"))
fuzz_example <- new.env()
source(file.path(here, "cases.R"))
options(warn = 1)
work <- tempfile("tarnwick-surfaces-")
dir.create(work)

# Runs `code` in a forked child within `limit` seconds. Returns the child's
# value, or list(status = "crash"/"hang").
forked <- function(code, limit) {
  job <- parallel::mcparallel(code, silent = TRUE)
  started <- Sys.time()
  repeat {
    got <- parallel::mccollect(job, wait = FALSE, timeout = 0.2)
    if (!is.null(got)) {
      value <- got[[1L]]
      if (inherits(value, "try-error")) return(list(status = "crash", message = as.character(value)))
      return(value)
    }
    if (as.numeric(difftime(Sys.time(), started, units = "secs")) > limit) {
      tools::pskill(job$pid, tools::SIGKILL)
      parallel::mccollect(job, wait = TRUE)
      return(list(status = "hang", message = sprintf("still running after %.0f s", limit)))
    }
    # A child that died without a value leaves nothing to collect.
    if (!file.exists(sprintf("/proc/%d", job$pid))) {
      got <- parallel::mccollect(job, wait = FALSE)
      if (is.null(got) || is.null(got[[1L]])) return(list(status = "crash", message = "the child died"))
      return(got[[1L]])
    }
  }
}

quietly <- function(expr) {
  value <- NULL
  utils::capture.output(value <- suppressWarnings(suppressMessages(expr)), type = "output")
  value
}

# ---------------------------------------------------------------------------
# Damaged fits

data <- fuzz_data(40)
data <- data[rep(seq_len(nrow(data)), length.out = 48), ]
fit <- quietly(fit_island(data, source = "host", human = "Human", loci = c("a", "b", "c"),
                          chains = 2, samples = 6, burnin = 2, thin = 3, seed = 3, target = NULL))
stopifnot(inherits(fit, "tarnwick_fit"))
# What each call computes, as plain numbers: the draws that update() adds
# to each chain with the state and stream it ends in, and the shares and
# case probabilities of an attribution. Parts of a fit that the call only
# carries over are left out, so that damage to them is immaterial.
computed <- function(x, what) {
  strip <- function(v) {
    attributes(v) <- attributes(v)["dim"]
    v
  }
  if (what == "update") {
    lapply(x$chains, function(chain) {
      n <- dim(chain$hum_lik)[3L]
      list(hum_lik = strip(chain$hum_lik[, , (n - 3L):n, drop = FALSE]),
           evolution = strip(chain$evolution[nrow(chain$evolution) - 3:0, , drop = FALSE]),
           state = chain$state, random = chain$random)
    })
  } else {
    list(shares = lapply(x$shares, strip), cases = strip(x$case_probabilities))
  }
}
reference <- list(
  update = computed(quietly(update(fit, samples = 4, target = NULL, threads = 1)), "update"),
  attribute = computed(quietly(attribute_cases(fit, burnin = 20, seed = 4)), "attribute")
)

damage_case <- function(i) {
  set.seed((seed * 104729 + i) %% .Machine$integer.max, kind = "Mersenne-Twister",
           normal.kind = "Inversion", sample.kind = "Rejection")
  f <- fit
  hits <- sample(1:2, 1)
  note <- character()
  for (k in seq_len(hits)) {
    # Aim at the parts a continuation or an attribution reads.
    part <- pick(c("chains", "chains", "chains", "settings", "sources", "case_profile",
                   "humans", "isolates", "seed", "call", "whole"))
    note <- c(note, part)
    if (part == "whole") {
      f <- damage_object(f)
    } else if (part == "chains" && is.list(f$chains) && length(f$chains)) {
      c <- sample.int(length(f$chains), 1)
      f$chains[[c]] <- if (is.list(f$chains[[c]])) damage_object(f$chains[[c]]) else weird()
    } else if (is.list(f[[part]])) {
      f[[part]] <- damage_object(f[[part]])
    } else if (!is.null(f[[part]]) && is.atomic(f[[part]]) && coin()) {
      f[[part]] <- damage(f[[part]])
    } else {
      f[part] <- list(weird())
    }
  }
  what <- pick(c("update", "attribute"))
  list(id = i, fit = f, what = what, note = paste(c(what, note), collapse = " "),
       changed = setdiff(union(names(f), names(fit)),
                         names(f)[mapply(identical, f[intersect(names(f), names(fit))],
                                         fit[intersect(names(f), names(fit))])]))
}

model_changed <- function(f) {
  is.list(f$settings) && !all(vapply(c("mutation", "recombination", "priors"), function(name) {
    identical(f$settings[[name]], fit$settings[[name]])
  }, logical(1)))
}

run_damage <- function(case) {
  valid <- tryCatch({
    tarnwick:::validate_fit(case$fit, continue = case$what == "update")
    TRUE
  }, error = function(e) FALSE)
  outcome <- tryCatch({
    value <- quietly(switch(case$what,
      # The method itself: an object that lost its class would reach
      # stats' update.default, which re-runs the call it holds.
      update = tarnwick:::update.tarnwick_fit(case$fit, samples = 4, target = NULL, threads = 1),
      attribute = attribute_cases(case$fit, burnin = 20, seed = 4)))
    if (!valid) {
      list(status = "passed", message = "returned although validate_fit() refuses the fit")
    } else if (identical(computed(value, case$what), reference[[case$what]])) {
      list(status = "same")
    } else if (case$what == "update" && model_changed(case$fit)) {
      # A design or prior changed into another valid one is another model,
      # which a continuation follows as asked: no check can tell it from a
      # fit made with it.
      list(status = "other model")
    } else {
      list(status = "differs", message = "a fit that passes validate_fit() gives another result")
    }
  }, error = function(e) {
    text <- condition_text(e)
    if (uninformative(text)) list(status = "silent", message = "error without a message") else
      list(status = "error", message = text)
  })
  outcome$valid <- valid
  outcome
}

# ---------------------------------------------------------------------------
# Random command lines

inputs <- file.path(work, "inputs")
dir.create(inputs)
csv <- file.path(inputs, "isolates.csv")
utils::write.csv(data, csv, row.names = FALSE)
fit_file <- file.path(inputs, "fit.rds")
saveRDS(fit, fit_file)
not_fit <- file.path(inputs, "list.rds")
saveRDS(list(1), not_fit)
check_file <- file.path(inputs, "self-attribution.rds")
check <- quietly(self_attribution(data, source = "host", human = "Human", loci = c("a", "b", "c"),
                                  chains = 1, samples = 4, burnin = 1, thin = 2, seed = 5,
                                  target = NULL, attribution = list(burnin = 10)))
saveRDS(check, check_file)
semicolons <- file.path(inputs, "semicolons.csv")
utils::write.table(data, semicolons, sep = ";", row.names = FALSE)
files_of <- list(
  FILE = c(csv, csv, csv, semicolons, file.path(inputs, "nope.csv"), inputs, fit_file, "/dev/null"),
  FIT.rds = c(fit_file, fit_file, fit_file, not_fit, csv, check_file, file.path(inputs, "nope.rds"))
)
values_of <- list(
  "--source" = c("host", "host", "a", "nope", ""),
  "--human" = c("Human", "Human", "human", "Cattle", ""),
  "--loci" = c("a,b,c", "a,b,c", "2-4", "4-2", "0-9", "a,a", "z", ",", "1"),
  "--st" = c("a", "st", ""),
  "--profiles" = c(csv, file.path(inputs, "nope.csv")),
  "--missing" = c("?", "", "1", ",,"),
  "--chains" = c("1", "2", "0", "-1", "1.5", "x", ""),
  "--samples" = c("2", "4", "0", "-3", "2.5", "1e2", "x"),
  "--burnin" = c("0", "1", "-1", "x"),
  "--thin" = c("1", "2", "0", "-2", "x"),
  "--seed" = c("1", "7", "-4", "2.5", "x", "99999999999"),
  "--threads" = c("1", "2", "0", "-1", "x", "4096"),
  "--max-minutes" = c("0.02", "0", "-1", "x"),
  "--covariate" = c("period", "period,host", "nope", ""),
  "--prior" = c("1", "0.5", "1,2", "Cattle=2", "Cattle=2,1", "-1", "x"),
  "--draws" = c("1", "2", "0", "-1", "x"),
  "--interval" = c("0.9", "0.5", "0", "1.5", "x"),
  "--group" = c("Farm=Cattle,Chicken", "Farm=Nope", "Farm", "=Cattle", "F=Water"),
  "--workers" = c("1", "0", "-2", "x"),
  "--plan" = c("sequential", "multisession(workers = 2)", "nosuch", "q(status = 7)",
               "system('true'); sequential", "1 + 1", "tweak(sequential)", "("),
  "--holdout" = c("0.2", "0.5", "0", "1", "x"),
  "--folds" = c("2", "1", "0", "x"),
  "--weights" = c("shares", "equal", "size"),
  "--self-attribution" = c(check_file, not_fit, fit_file),
  "--title" = c("Report", "", "<b>x</b>")
)
switches <- c("--drop-missing", "--fixed", "--fail-unconverged", "--quiet")
commands <- names(tarnwick:::cli_commands)

cli_case <- function(i) {
  set.seed((seed * 15485863 + i) %% .Machine$integer.max, kind = "Mersenne-Twister",
           normal.kind = "Inversion", sample.kind = "Rejection")
  command <- pick(commands)
  definition <- tarnwick:::cli_commands[[command]]
  flags <- vapply(tarnwick:::cli_options(definition$groups), function(o) o@long_flag, "")
  args <- if (coin(0.9)) pick(files_of[[definition$positional]]) else character()
  # A plausible base, so that many calls get far enough to run.
  if (definition$positional == "FILE" && coin(0.8)) {
    args <- c(args, "--source", "host", "--human", "Human", "--loci", "a,b,c",
              "--chains", "1", "--samples", "2", "--burnin", "1", "--thin", "2")
  }
  if ("--fixed" %in% flags && coin(0.85)) args <- c(args, "--fixed")
  if (command == "update" && coin(0.85)) args <- c(args, "--samples", "2")
  for (k in seq_len(sample(0:4, 1))) {
    flag <- pick(flags)
    if (flag %in% c("--out", "--help")) next
    args <- if (flag %in% switches) c(args, flag) else c(args, flag, pick(values_of[[flag]]))
  }
  if (coin(0.05)) args <- c(args, "--bogus")
  out <- file.path(work, "out", sprintf("case%05d", i))
  out <- choose(`8` = out, `1` = file.path(out, "deeper", "still"), `1` = csv)
  if (coin(0.95)) args <- c(args, "--out", out)
  # Keep every run short: extension has a budget unless the run is fixed.
  if (!"--fixed" %in% args && !"--max-minutes" %in% args && command %in% c("fit", "self-attribution", "update") &&
      !(command == "update" && "--samples" %in% args)) {
    args <- c(args, "--max-minutes", "0.02")
  }
  list(id = i, command = command, args = c(command, args))
}

run_cli_case <- function(case) {
  status <- NULL
  stdout <- utils::capture.output(
    err <- utils::capture.output(status <- tarnwick:::cli_main(case$args), type = "message"))
  ok_status <- is.integer(status) && length(status) == 1L && status %in% c(0L, 1L, 3L, 130L)
  if (!ok_status) return(list(status = "bad-exit", message = deparse1(status)))
  if (length(stdout)) return(list(status = "stdout", message = paste(stdout, collapse = " | ")))
  if (status == 1L && (!length(err) || !grepl("^tarnwick", err[length(err)]))) {
    return(list(status = "silent", message = "status 1 without a message"))
  }
  list(status = paste0("exit ", status))
}

# ---------------------------------------------------------------------------
# The runs

# Case `i`: a generator that trips over its own damage draws again (the
# draws stay a function of the seed and the case number).
generated <- function(make, i) {
  for (attempt in 0:19) {
    case <- tryCatch(suppressWarnings(make(i + attempt * 1e6)), error = function(e) NULL)
    if (!is.null(case)) return(case)
  }
  stop("case ", i, " could not be generated")
}

run_surface <- function(name, n, make, run) {
  started <- Sys.time()
  outcomes <- parallel::mclapply(seq_len(n), function(i) {
    case <- generated(make, i)
    outcome <- forked(run(case), limit)
    outcome$id <- i
    outcome$case <- case
    outcome
  }, mc.cores = workers, mc.preschedule = FALSE)
  statuses <- vapply(outcomes, function(o) if (is.list(o) && !is.null(o$status)) o$status else "crash", "")
  good <- c("error", "same", "other model", "exit 0", "exit 1", "exit 3", "exit 130")
  bad <- which(!statuses %in% good)
  for (k in bad) {
    o <- outcomes[[k]]
    cat(sprintf("FAIL %s case %d (seed %d): %s: %s\n", name, k, seed, statuses[k],
                if (is.list(o)) o$message %||% "" else ""))
    if (is.list(o) && !is.null(o$case$args)) cat("  tarnwick", paste(shQuote(o$case$args), collapse = " "), "\n")
    if (is.list(o) && !is.null(o$case$note)) cat("  ", o$case$note, "; changed:", o$case$changed, "\n")
  }
  counts <- table(statuses)
  cat(sprintf("surfaces: %s: %d cases in %.0f s: %s; %d failed\n", name, n,
              as.numeric(difftime(Sys.time(), started, units = "secs")),
              paste(names(counts), counts, sep = " ", collapse = ", "), length(bad)))
  length(bad)
}

# --only N shows damage case N of the seed in this process: what changed,
# and what validate_fit(), update() or attribute_cases() make of it.
only <- opt("only", NULL)
if (!is.null(only)) {
  case <- generated(damage_case, as.integer(only))
  for (part in case$changed) {
    cat("==", part, "\n")
    utils::str(case$fit[[part]], max.level = 2, list.len = 8)
  }
  print(tryCatch(tarnwick:::validate_fit(case$fit, continue = case$what == "update"),
                 error = function(e) conditionMessage(e)))
  for (part in case$changed) {
    if (is.list(fit[[part]]) && is.list(case$fit[[part]])) {
      for (k in union(names(fit[[part]]), names(case$fit[[part]])) %||% seq_along(fit[[part]])) {
        if (!identical(fit[[part]][[k]], case$fit[[part]][[k]])) {
          cat("differs:", part, k, "\n")
          print(all.equal(fit[[part]][[k]], case$fit[[part]][[k]]))
        }
      }
    }
  }
  print(run_damage(case))
  quit(status = 0)
}

failed <- 0L
if (n_damages > 0) failed <- failed + run_surface("damaged fits", n_damages, damage_case, run_damage)
if (n_cli > 0) failed <- failed + run_surface("command lines", n_cli, cli_case, run_cli_case)
unlink(work, recursive = TRUE)
quit(status = if (failed > 0) 1L else 0L)
