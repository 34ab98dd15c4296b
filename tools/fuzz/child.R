# One child process of the fuzz run: executes a batch of cases in order and
# writes a line before and after each, so that the parent can tell which
# call was running when the process died or stopped responding.
#
# Rscript tools/fuzz/child.R <cases.rds> <results.txt> <library> <limit>
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(here, "exec.R"))
cases <- readRDS(args[[1]])
results <- args[[2]]
lib <- args[[3]]
limit <- as.numeric(args[[4]])

.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tarnwick))
grDevices::pdf(NULL)

out <- file(results, open = "a")
say <- function(...) {
  writeLines(paste(..., sep = "\t"), out)
  flush(out)
}
clean <- function(text) gsub("[\t\r\n]+", " ", substr(text, 1, 300))

expected <- reference_run()
say("READY", Sys.getpid())
for (k in seq_along(cases)) {
  case <- cases[[k]]
  say("S", k, format(as.numeric(Sys.time()), nsmall = 3))
  state <- list(RNGkind(), getOption("warn"), getwd())
  result <- run_case(case, limit)
  # A call must leave the session's settings as it found them.
  if (!identical(list(RNGkind(), getOption("warn"), getwd()), state)) {
    result$status <- "corrupt"
    result$message <- paste("the call changed the generator kind, an option or the working directory;",
                            result$message)
    RNGkind(state[[1]][1], state[[1]][2], state[[1]][3])
    options(warn = state[[2]])
  }
  # Corruption shows as a changed reference result, or as an error from it.
  check <- tryCatch(identical(reference_run(), expected),
                    error = function(e) FALSE, interrupt = function(i) FALSE)
  if (!check) {
    result$status <- "corrupt"
    result$message <- paste("the reference run changed after this call;", result$message)
  }
  if (k %% 20L == 0L) invisible(gc())
  say("E", k, result$status, sprintf("%.3f", result$seconds),
      sprintf("%.0f", result$peak), clean(result$message))
}
# Interrupts must still work: a busy R loop has to stop at a time limit.
say("S", 0L, format(as.numeric(Sys.time()), nsmall = 3))
stopped <- tryCatch({
  setTimeLimit(elapsed = 0.2)
  repeat NULL
}, error = function(e) TRUE, interrupt = function(i) TRUE)
setTimeLimit()
invisible(gc())
say("E", 0L, "ok", "0", "0", "interrupts work")
say("DONE")
close(out)
