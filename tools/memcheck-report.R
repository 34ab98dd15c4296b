# Reads the logs of a sanitizer or valgrind run and counts the reports that
# concern our code: a report is ours when one of its stack frames lies in the
# package's shared library, in its sources, or in the test-only module.
#
#   Rscript tools/memcheck-report.R sanitizer LOGDIR [OUTPUT ...]
#   Rscript tools/memcheck-report.R valgrind LOGDIR
#
# Exits with status 1 when there is any report of ours, or any address error
# at all.
args <- commandArgs(trailingOnly = TRUE)
kind <- args[[1]]
dir <- args[[2]]
ours_pattern <- paste0("tarnwick\\.so|sourceCpp|sourcecpp|island_probe|",
                       "/src/[A-Za-z_]+\\.(cpp|h)\\b|tarnwick/libs")

ours <- function(block) any(grepl(ours_pattern, block))

# Splits lines into blocks at lines matching `start`; each block runs to the
# next start or to a line matching `end`.
blocks <- function(lines, start, end) {
  out <- list()
  current <- NULL
  for (line in lines) {
    if (grepl(start, line)) {
      if (!is.null(current)) out[[length(out) + 1L]] <- current
      current <- line
    } else if (!is.null(current)) {
      if (grepl(end, line)) {
        out[[length(out) + 1L]] <- current
        current <- NULL
      } else {
        current <- c(current, line)
      }
    }
  }
  if (!is.null(current)) out[[length(out) + 1L]] <- current
  out
}

show <- function(title, found, n = 3L) {
  if (!length(found)) return(invisible())
  cat(title, "\n")
  for (block in utils::head(found, n)) cat(paste0("    ", utils::head(block, 25)), sep = "\n")
  if (length(found) > n) cat("    ... and", length(found) - n, "more\n")
}

files <- list.files(dir, full.names = TRUE)
if (kind == "sanitizer") {
  # Reports land in the log files, except UBSan's, which go to the standard
  # error of the process; the captured outputs are given as further files.
  files <- c(files, args[-(1:2)][file.exists(args[-(1:2)])])
  address <- list()
  undefined <- list()
  leaks <- list()
  other_leaks <- 0L
  # ASan ends the process where C++ would throw std::bad_alloc; a request
  # too large for memory is refused, which is not a memory error.
  refused <- 0L
  too_large <- "allocator is out of memory|allocation-size-too-big|requested allocation size"
  for (f in files) {
    lines <- readLines(f, warn = FALSE)
    for (b in blocks(lines, "ERROR: AddressSanitizer", "^SUMMARY: AddressSanitizer")) {
      if (grepl(too_large, b[[1]])) {
        refused <- refused + 1L
        next
      }
      address[[length(address) + 1L]] <- c(paste("in", basename(f)), b)
    }
    for (b in blocks(lines, "^(Direct|Indirect) leak of", "^$")) {
      if (ours(b)) leaks[[length(leaks) + 1L]] <- b else other_leaks <- other_leaks + 1L
    }
    for (b in blocks(lines, "runtime error:", "^$|^[^ #]")) undefined[[length(undefined) + 1L]] <- b
  }
  show("address errors:", address)
  show("undefined behaviour:", undefined)
  show("leaks from our code:", leaks)
  cat(sprintf(paste0("sanitizer summary: %d address errors, %d undefined-behaviour reports, ",
                     "%d leaks from our code (%d leak records elsewhere; %d allocations refused ",
                     "as too large)\n"),
              length(address), length(undefined), length(leaks), other_leaks, refused))
  quit(status = if (length(address) + length(undefined) + length(leaks) > 0) 1 else 0)
}

if (kind == "valgrind") {
  logs <- files[grepl("\\.log$", files)]
  error_start <- paste0("^==[0-9]+== (Invalid (read|write|free)|Mismatched free|",
                        "Conditional jump|Use of uninitialised|Syscall param|",
                        "Source and destination overlap|Argument .* of function)")
  errors <- list()
  other_errors <- 0L
  definite <- list()
  other_definite <- 0L
  processes <- 0L
  for (f in logs) {
    lines <- readLines(f, warn = FALSE)
    if (!any(grepl("Memcheck", lines))) next
    processes <- processes + 1L
    for (b in blocks(lines, error_start, "^==[0-9]+== $")) {
      if (ours(b)) errors[[length(errors) + 1L]] <- b else other_errors <- other_errors + 1L
    }
    for (b in blocks(lines, "are definitely lost in loss record", "^==[0-9]+== $")) {
      if (ours(b)) definite[[length(definite) + 1L]] <- b else other_definite <- other_definite + 1L
    }
  }
  show("memory errors in our code:", errors)
  show("definite leaks from our code:", definite)
  cat(sprintf(paste0("valgrind summary: %d processes, %d memory errors in our code, %d definite ",
                     "leaks from our code (elsewhere: %d errors, %d definite leaks)\n"),
              processes, length(errors), length(definite), other_errors, other_definite))
  quit(status = if (length(errors) + length(definite) > 0 || processes == 0) 1 else 0)
}
stop("unknown log kind: ", kind)
