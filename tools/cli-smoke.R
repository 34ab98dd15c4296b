# End-to-end run of the command-line tool on the bundled data, run by
# `make cli-smoke` and by the test suite (test-cli.R), so that the tool
# cannot break unnoticed. It writes its inputs into OUT/input: a gzipped
# CSV of isolates (20 of each group of the Alberta data, all 40 loci) and
# the same isolates as an isolate list plus a sequence type profile table
# (TSV). It then runs, as a user would:
#   fit (chains on two local R sessions) + attribute on the CSV
#                                          -> OUT/csv/fit, OUT/csv/attribute
#   fit + attribute on list and profiles   -> OUT/profiles/fit, .../attribute
#   self-attribution on the CSV, folds on two local R sessions
#                                          -> OUT/self-attribution
# and stops with an error if a command fails, prints to its standard output
# or leaves out a file it should write. The fits are short; the numbers are
# checked against the R functions by the test, not here.
#
# Usage: Rscript tools/cli-smoke.R LIB OUT
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: Rscript tools/cli-smoke.R LIB OUT")
lib <- normalizePath(args[[1]])
out <- args[[2]]
.libPaths(c(lib, .libPaths()))
# The tool runs in R processes of its own, which find the package here.
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
tool <- system.file("bin", "tarnwick", package = "tarnwick", mustWork = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")

input <- file.path(out, "input")
dir.create(input, recursive = TRUE, showWarnings = FALSE)
cgf <- utils::read.csv(system.file("extdata", "alberta_cgf40.csv",
                                   package = "tarnwick"))
rows <- sort(unlist(lapply(split(seq_len(nrow(cgf)), cgf$source), head, 20L)))
cgf <- cgf[rows, ]
loci <- grep("^cj", names(cgf), value = TRUE)
csv <- file.path(input, "isolates.csv.gz")
connection <- gzfile(csv, "w")
utils::write.csv(cgf, connection, row.names = FALSE)
close(connection)

# Sequence types numbered by first appearance of their profile; the profile
# table lists them in another order, as a typing database would.
profile <- do.call(paste, cgf[loci])
st <- match(profile, unique(profile))
profiles <- data.frame(ST = unique(st), cgf[!duplicated(profile), loci],
                       check.names = FALSE)
profiles <- profiles[order(-profiles$ST), ]
isolate_list <- data.frame(isolate = cgf$isolate, source = cgf$source,
                           year = cgf$year, ST = st)
list_file <- file.path(input, "isolates.tsv")
profile_file <- file.path(input, "profiles.tsv")
utils::write.table(isolate_list, list_file, sep = "\t", quote = FALSE,
                   row.names = FALSE)
utils::write.table(profiles, profile_file, sep = "\t", quote = FALSE,
                   row.names = FALSE)

chains <- c("--chains", "2", "--samples", "10", "--burnin", "5", "--thin", "5",
            "--seed", "11", "--fixed")
runs <- list(
  list(dir = "csv/fit", files = c("fit.rds", "parameters.csv", "draws.csv", "report.png"),
       args = c("fit", csv, "--source", "source", "--human", "Human",
                "--loci", "4-43", "--drop-missing", "--workers", "2", chains)),
  list(dir = "csv/attribute",
       files = c("attribution.rds", "shares.csv", "cases.csv", "shares.png"),
       args = c("attribute", file.path(out, "csv/fit/fit.rds"), "--covariate", "year",
                "--group", "Farm=Cattle,Chicken", "--seed", "2")),
  list(dir = "profiles/fit", files = c("fit.rds", "parameters.csv", "draws.csv", "report.png"),
       args = c("fit", list_file, "--profiles", profile_file, "--source", "source",
                "--human", "Human", "--loci", "2-41", "--drop-missing", chains)),
  list(dir = "profiles/attribute",
       files = c("attribution.rds", "shares.csv", "cases.csv", "shares.png"),
       args = c("attribute", file.path(out, "profiles/fit/fit.rds"), "--seed", "2")),
  list(dir = "self-attribution",
       files = c("self-attribution.rds", "accuracy.csv", "confusion.csv",
                 "held-out.csv", "confusion.png"),
       args = c("self-attribution", csv, "--source", "source", "--human", "Human",
                "--loci", "4-43", "--drop-missing", "--folds", "2",
                "--weights", "equal", "--plan", "tweak(multisession, workers = 2)",
                chains))
)

for (run in runs) {
  dir <- file.path(out, run$dir)
  unlink(dir, recursive = TRUE)
  started <- proc.time()[["elapsed"]]
  stdout <- system2(rscript, c(shQuote(tool), shQuote(c(run$args, "--out", dir))),
                    stdout = TRUE, stderr = file.path(out, paste0(gsub("/", "-", run$dir), ".log")))
  status <- attr(stdout, "status")
  if (!is.null(status) && status != 0L) {
    stop("tarnwick ", run$args[1], " (", run$dir, ") exited with status ",
         status, "; see ", out, "/", gsub("/", "-", run$dir), ".log")
  }
  if (length(stdout)) {
    stop("tarnwick ", run$args[1], " (", run$dir, ") printed to its ",
         "standard output: ", stdout[1])
  }
  absent <- run$files[!file.exists(file.path(dir, run$files))]
  if (length(absent)) {
    stop("tarnwick ", run$args[1], " (", run$dir, ") did not write ",
         paste(absent, collapse = ", "))
  }
  cat(sprintf("ok  tarnwick %-16s -> %-20s %4.1f s\n", run$args[1], run$dir,
              proc.time()[["elapsed"]] - started))
}
cat("Command-line tool: every command ran and wrote its files, in ", out, "\n",
    sep = "")
