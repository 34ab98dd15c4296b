# Fuzzing the package: random and adversarial calls of the native routines
# and of the exported R functions, each run in a child R process so that a
# crash or a hang is seen as one.
#
#   Rscript tools/fuzz/run.R --lib DIR [--calls N] [--seed S] [--workers W]
#                            [--batch B] [--limit SECONDS] [--memory MB]
#   Rscript tools/fuzz/run.R --lib DIR --seed S --only 12,345
#   Rscript tools/fuzz/run.R --lib DIR --replay tools/fuzz-cases/FILE.rds
#
# A call passes when it returns, or raises an R error (or warning) that has a
# message, within the time limit; a call that is still running at the limit
# must stop on it (or on an interrupt). Calls run in batches, one child
# process per batch; when a child dies or hangs, the call it was running is
# run again alone, and if it passes alone the calls before it are run one by
# one, to find the one to blame. Every failing input is saved under
# tools/fuzz-cases/ with the command that replays it.

options(warn = 1)
argv <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  k <- match(paste0("--", name), argv)
  if (is.na(k)) default else argv[[k + 1L]]
}
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
root <- normalizePath(file.path(here, "..", ".."))
lib <- normalizePath(opt("lib", file.path(root, ".lib")))
.libPaths(c(lib, .libPaths()))
source(file.path(here, "exec.R"))

# ---------------------------------------------------------------------------
# Replay of a saved case, in this process, so that a crash is seen directly.

replay <- opt("replay", NULL)
if (!is.null(replay)) {
  suppressPackageStartupMessages(library(tarnwick))
  grDevices::pdf(NULL)
  saved <- readRDS(replay)
  cases <- if (!is.null(saved$target)) list(saved) else saved
  limit <- as.numeric(opt("limit", "30"))
  expected <- reference_run()
  for (case in cases) {
    cat(sprintf("case %s (seed %s): %s %s\n", case$id, case$seed, case$target,
                if (is.null(case$note)) "" else case$note))
    if (!is.null(case$options)) cat("options: ", deparse1(case$options), "\n", sep = "")
    if (!is.na(case$interrupt %||% NA)) cat("interrupt after", case$interrupt, "s\n")
    utils::str(case$args, max.level = 1, list.len = 12, vec.len = 3)
    result <- run_case(case, limit)
    cat(sprintf("=> %s after %.2f s (peak %.0f MB): %s\n", result$status, result$seconds,
                result$peak, result$message))
  }
  ok <- identical(reference_run(), expected)
  cat("session check:", if (ok) "sound" else "the reference run differs", "\n")
  quit(status = 0)
}

# ---------------------------------------------------------------------------
# Settings

calls <- as.integer(opt("calls", "1500"))
seed <- as.integer(opt("seed", "1"))
workers <- as.integer(opt("workers", "2"))
batch_size <- as.integer(opt("batch", "60"))
limit <- as.numeric(opt("limit", "3"))
# Address space of a child (0: no limit, as under a sanitizer): a call that
# asks for more fails to allocate, which must then surface as an R error.
memory_mb <- as.numeric(opt("memory", "3072"))
grace <- 10
cases_dir <- file.path(root, "tools", "fuzz-cases")
work <- tempfile("tarnwick-fuzz-")
dir.create(work)
dir.create(cases_dir, showWarnings = FALSE)
rscript <- file.path(R.home("bin"), "Rscript")

suppressPackageStartupMessages(library(tarnwick))
source(file.path(here, "cases.R"))

started <- Sys.time()
cat(sprintf("fuzz: %d calls, seed %d, %d workers, batches of %d, time limit %.1f s, memory cap %.0f MB\n",
            calls, seed, workers, batch_size, limit, memory_mb))
fixtures <- make_fixtures()
missing_fixtures <- names(Filter(is.null, fixtures))
if (length(missing_fixtures)) {
  cat("note: could not build fixtures", paste(missing_fixtures, collapse = ", "), "\n")
}
functions <- interface_functions()
cat("R functions:", paste(functions, collapse = ", "), "\n")
# --only 5,17 runs just those cases of the seed (as numbered in a full run).
only <- opt("only", NULL)
ids <- if (is.null(only)) seq_len(calls) else as.integer(strsplit(only, ",")[[1]])
cases <- lapply(ids, make_case, seed = seed, fx = fixtures, functions = functions)
calls <- length(cases)
cat(sprintf("generated in %.1f s\n", as.numeric(difftime(Sys.time(), started, units = "secs"))))

# ---------------------------------------------------------------------------
# Child processes

status <- rep(NA_character_, calls)
message_of <- rep("", calls)
seconds <- rep(NA_real_, calls)
peak <- rep(NA_real_, calls)
failures <- list()
n_jobs <- 0L

start_job <- function(ids, role = "batch", origin = NULL) {
  n_jobs <<- n_jobs + 1L
  stem <- file.path(work, sprintf("job%05d", n_jobs))
  files <- list(cases = paste0(stem, ".rds"), results = paste0(stem, ".txt"),
                pid = paste0(stem, ".pid"), rc = paste0(stem, ".rc"), log = paste0(stem, ".log"),
                script = paste0(stem, ".sh"))
  saveRDS(cases[ids], files$cases)
  writeLines(c(
    "ulimit -c 0",
    if (memory_mb > 0) sprintf("ulimit -v %d 2>/dev/null", as.integer(memory_mb * 1024)),
    paste("echo $$ >", shQuote(files$pid)),
    paste("exec", shQuote(rscript), "--vanilla", shQuote(file.path(here, "child.R")),
          shQuote(files$cases), shQuote(files$results), shQuote(lib), limit,
          ">", shQuote(files$log), "2>&1")), files$script)
  system(sprintf("(sh %s; echo $? > %s) >/dev/null 2>&1", shQuote(files$script), shQuote(files$rc)),
         wait = FALSE)
  list(ids = ids, role = role, origin = origin, files = files,
       launched = Sys.time(), interrupted = NULL, killed = NULL)
}

read_pid <- function(job) {
  if (!file.exists(job$files$pid)) return(NA_integer_)
  suppressWarnings(as.integer(readLines(job$files$pid, warn = FALSE)[1]))
}

rss_mb <- function(pid) {
  status <- tryCatch(suppressWarnings(readLines(sprintf("/proc/%d/status", pid))),
                     error = function(e) character())
  line <- grep("^VmRSS:", status, value = TRUE)
  if (!length(line)) return(0)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

parse_results <- function(job) {
  lines <- if (file.exists(job$files$results)) readLines(job$files$results, warn = FALSE) else character()
  parts <- strsplit(lines, "\t", fixed = TRUE)
  kind <- vapply(parts, `[`, "", 1)
  list(lines = lines, parts = parts, kind = kind,
       ready = any(kind == "READY"), done = any(kind == "DONE"),
       started = parts[kind == "S"], ended = parts[kind == "E"])
}

# The batch position running now (0 = the final interrupt check), with the
# time it started, or NULL between calls.
in_flight <- function(r) {
  if (!length(r$started)) return(NULL)
  last <- r$started[[length(r$started)]]
  ended <- vapply(r$ended, `[`, "", 2)
  if (last[[2]] %in% ended) return(NULL)
  list(k = as.integer(last[[2]]), since = as.numeric(last[[3]]))
}

exit_code <- function(job) {
  if (!file.exists(job$files$rc)) return(NA_integer_)
  suppressWarnings(as.integer(readLines(job$files$rc, warn = FALSE)[1]))
}

log_tail <- function(job, n = 12) {
  if (!file.exists(job$files$log)) return(character())
  lines <- readLines(job$files$log, warn = FALSE)
  utils::tail(lines[nzchar(lines)], n)
}

save_case <- function(kind, ids, detail, log = NULL) {
  case_ids <- vapply(cases[ids], function(case) as.integer(case$id), 0L)
  name <- sprintf("%s-seed%d-case%d.rds", kind, seed, case_ids[[length(case_ids)]])
  path <- file.path(cases_dir, name)
  saveRDS(if (length(ids) == 1L) cases[[ids]] else cases[ids], path)
  if (!is.null(log) && file.exists(log)) file.copy(log, sub("\\.rds$", ".log", path), overwrite = TRUE)
  failures[[length(failures) + 1L]] <<- list(kind = kind, ids = case_ids, path = path, detail = detail)
  shown <- if (length(case_ids) > 3) paste0(case_ids[[1]], "..", case_ids[[length(case_ids)]]) else
    paste(case_ids, collapse = ",")
  cat(sprintf("FAIL %s: case %s (%s): %s\n  replay: Rscript tools/fuzz/run.R --lib %s --replay %s\n",
              kind, shown, cases[[ids[[length(ids)]]]]$note, detail, lib,
              file.path("tools", "fuzz-cases", name)))
}

# Finished jobs. A batch whose child did not reach its end has the call it
# was running run again alone ("blame"), and the rest of the batch goes on in
# a new child. When the call passes alone, or when the child died between
# calls, each earlier call of the batch is run alone ("check"); when none of
# them fails either, the whole sequence is saved as the failing case.
queue <- list()
groups <- list()

record_results <- function(job, r) {
  for (p in r$ended) {
    k <- as.integer(p[[2]])
    if (k == 0L) next
    id <- job$ids[[k]]
    status[id] <<- p[[3]]
    seconds[id] <<- as.numeric(p[[4]])
    peak[id] <<- as.numeric(p[[5]])
    message_of[id] <<- if (length(p) >= 6) p[[6]] else ""
    if (p[[3]] %in% c("silent", "corrupt")) save_case(p[[3]], id, message_of[id])
  }
}

# The lines of a dead child's output that say how it died.
failure_detail <- function(job, kind) {
  lines <- if (file.exists(job$files$log)) readLines(job$files$log, warn = FALSE) else character()
  telling <- grep(paste0("caught segfault|^address|illegal|terminate called|what\\(\\)|",
                         "double free|corrupted|free\\(\\)|malloc|Aborted|ERROR: |",
                         "runtime error|stack|Error"), lines, value = TRUE)
  telling <- unique(utils::head(trimws(telling), 4))
  if (!length(telling)) telling <- utils::tail(lines[nzchar(lines)], 2)
  sprintf("%s (exit status %s): %s", kind, exit_code(job), paste(telling, collapse = " | "))
}

check_each <- function(ids, kind, detail, prefix, log) {
  key <- as.character(length(groups) + 1L)
  groups[[key]] <<- list(left = length(ids), found = FALSE, kind = kind, detail = detail,
                         prefix = prefix, log = log)
  for (id in ids) queue[[length(queue) + 1L]] <<- list(ids = id, role = "check", key = key)
}

group_done <- function(key, found) {
  g <- groups[[key]]
  g$left <- g$left - 1L
  g$found <- g$found || found
  groups[[key]] <<- g
  if (g$left == 0L && !g$found) save_case(paste0(g$kind, "-sequence"), g$prefix, g$detail, g$log)
}

# Reports of a sanitizer that let the process go on (undefined behaviour)
# show only in its output.
# show only in its output; ASan's go to its log file of the process, when
# ASAN_OPTIONS names one.
sanitizer_log <- sub(".*log_path=([^:]*).*", "\\1", Sys.getenv("ASAN_OPTIONS"))
sanitizer_reports <- function(job) {
  files <- job$files$log
  pid <- read_pid(job)
  if (nzchar(sanitizer_log) && sanitizer_log != Sys.getenv("ASAN_OPTIONS") && !is.na(pid)) {
    files <- c(files, paste0(sanitizer_log, ".", pid))
  }
  lines <- unlist(lapply(files[file.exists(files)], readLines, warn = FALSE))
  grep("runtime error:|ERROR: AddressSanitizer", lines, value = TRUE)
}

finish_job <- function(job) {
  r <- parse_results(job)
  if (!r$ready) {
    cat("child failed before its first call:\n", paste(log_tail(job, 30), collapse = "\n"), "\n")
    quit(status = 2)
  }
  record_results(job, r)
  ok <- r$done && identical(exit_code(job), 0L)
  kind <- if (!is.null(job$killed)) job$killed else "crash"
  reports <- sanitizer_reports(job)
  refused <- grepl("allocator is out of memory|allocation-size-too-big|requested allocation size",
                   reports)
  if (!ok && is.null(job$killed) && length(reports) && all(refused)) {
    # Under ASan a request too large for memory ends the process where C++
    # would throw std::bad_alloc (an R error): the call was refused.
    kind <- "refused"
  } else if (ok && length(reports)) {
    ok <- FALSE
    kind <- "sanitizer"
  }
  if (kind == "refused") {
    flight <- in_flight(r)
    if (!is.null(flight) && flight$k > 0L) {
      id <- job$ids[[flight$k]]
      status[id] <<- "error"
      message_of[id] <<- "allocation refused by the sanitizer (std::bad_alloc without it)"
      rest <- job$ids[-seq_len(flight$k)]
      if (length(rest)) queue[[length(queue) + 1L]] <<- list(ids = rest, role = "batch")
    }
    if (job$role == "check") group_done(job$origin$key, FALSE)
    if (job$role == "blame") {
      earlier <- setdiff(job$origin$prefix, job$ids[[1]])
      if (length(earlier)) check_each(earlier, job$origin$kind, job$origin$detail, job$origin$prefix, job$origin$log)
    }
    return(invisible())
  }
  if (job$role != "batch") {
    id <- job$ids[[1]]
    if (!ok) {
      detail <- failure_detail(job, kind)
      status[id] <<- kind
      message_of[id] <<- detail
      save_case(kind, id, detail, job$files$log)
    }
    if (job$role == "blame" && ok) {
      earlier <- setdiff(job$origin$prefix, id)
      if (length(earlier)) {
        check_each(earlier, job$origin$kind, job$origin$detail, job$origin$prefix, job$origin$log)
      } else {
        save_case(paste0(job$origin$kind, "-flaky"), id, job$origin$detail, job$origin$log)
      }
    }
    if (job$role == "check") group_done(job$origin$key, !ok)
    return(invisible())
  }
  if (ok) return(invisible())
  detail <- failure_detail(job, kind)
  kept_log <- file.path(work, sprintf("failed-batch-%d.log", job$ids[[1]]))
  file.copy(job$files$log, kept_log, overwrite = TRUE)
  flight <- in_flight(r)
  if (is.null(flight) || flight$k == 0L || kind == "sanitizer") {
    check_each(job$ids, kind, detail, job$ids, kept_log)
    return(invisible())
  }
  k <- flight$k
  queue[[length(queue) + 1L]] <<- list(ids = job$ids[[k]], role = "blame", kind = kind,
                                       detail = detail, prefix = job$ids[seq_len(k)],
                                       log = kept_log)
  rest <- job$ids[-seq_len(k)]
  if (length(rest)) queue[[length(queue) + 1L]] <<- list(ids = rest, role = "batch")
}

batches <- split(seq_len(calls), ceiling(seq_len(calls) / batch_size))
queue <- lapply(batches, function(ids) list(ids = ids, role = "batch"))
running <- list()
last_report <- Sys.time()

while (length(queue) || length(running)) {
  while (length(running) < workers && length(queue)) {
    item <- queue[[1]]
    queue <- queue[-1]
    running[[length(running) + 1L]] <- start_job(item$ids, role = item$role, origin = item)
  }
  Sys.sleep(0.1)
  keep <- logical(length(running))
  for (j in seq_along(running)) {
    job <- running[[j]]
    if (!is.na(exit_code(job))) {
      finish_job(job)
      next
    }
    keep[j] <- TRUE
    pid <- read_pid(job)
    if (is.na(pid)) next
    now <- as.numeric(Sys.time())
    r <- parse_results(job)
    flight <- in_flight(r)
    if (!r$ready && now - as.numeric(job$launched) > 120) {
      tools::pskill(pid, tools::SIGKILL)
      job$killed <- "crash"
    }
    if (!is.null(flight)) {
      over <- now - flight$since - limit
      if (over > grace && is.null(job$interrupted)) {
        tools::pskill(pid, tools::SIGINT)
        job$interrupted <- list(k = flight$k, at = now)
      } else if (!is.null(job$interrupted) && job$interrupted$k == flight$k &&
                 now - job$interrupted$at > grace && is.null(job$killed)) {
        tools::pskill(pid, tools::SIGKILL)
        job$killed <- "hang"
      }
    }
    if (is.null(job$killed) && rss_mb(pid) > (if (memory_mb > 0) 2 * memory_mb else 8192)) {
      tools::pskill(pid, tools::SIGKILL)
      job$killed <- "memory"
    }
    running[[j]] <- job
  }
  running <- running[keep]
  if (as.numeric(difftime(Sys.time(), last_report, units = "secs")) > 30) {
    last_report <- Sys.time()
    cat(sprintf("  %d of %d calls done, %d failures so far\n", sum(!is.na(status)), calls,
                length(failures)))
  }
}

# ---------------------------------------------------------------------------
# Report

elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
targets <- vapply(cases, function(case) case$target, "")
family <- ifelse(startsWith(targets, "native_"), targets, "R interface")
status[is.na(status)] <- "lost"
table_status <- table(family, factor(status, levels = c("ok", "error", "timeout", "silent",
                                                        "corrupt", "crash", "hang", "memory", "lost")))
cat("\nOutcome by target (ok = returned, error = R error with a message, timeout = stopped at the limit):\n")
print(table_status)
cat("\nR interface calls by function:\n")
print(table(vapply(cases[family == "R interface"], function(case) case$target, "")))
count <- function(kinds) sum(status %in% kinds)
slow <- which(status == "timeout")
cat(sprintf("\nmost memory taken by one call: %.0f MB (case %d)\n", max(peak, na.rm = TRUE),
            which.max(peak)))
big <- which(peak > 1024)
if (length(big)) {
  cat("calls that took more than 1 GB:\n")
  for (id in big) cat(sprintf("  case %d (%s): %.0f MB, %s %s\n", id, cases[[id]]$note, peak[id],
                              status[id], substr(message_of[id], 1, 80)))
}
cat(sprintf("calls stopped at the time limit: %d\n", length(slow)))
n_crash <- sum(grepl("^crash", vapply(failures, `[[`, "", "kind")))
n_hang <- sum(grepl("^hang", vapply(failures, `[[`, "", "kind")))
n_memory <- sum(grepl("^memory", vapply(failures, `[[`, "", "kind")))
n_sanitizer <- sum(grepl("^sanitizer", vapply(failures, `[[`, "", "kind")))
n_silent <- count("silent")
n_corrupt <- count("corrupt")
n_lost <- count("lost")
cat(sprintf(paste0("\nfuzz summary: %d calls in %.0f s: %d crashes, %d hangs, %d errors without a message, ",
                   "%d corrupted sessions, %d over the memory cap, %d sanitizer reports, %d not run\n"),
            calls, elapsed, n_crash, n_hang, n_silent, n_corrupt, n_memory, n_sanitizer, n_lost))
if (length(failures)) {
  cat("failing cases saved under tools/fuzz-cases/:\n")
  for (f in failures) cat("  ", f$kind, " ", basename(f$path), "\n", sep = "")
}
details <- opt("details", NULL)
if (!is.null(details)) {
  notes <- vapply(cases, function(case) case$note %||% "", "")
  utils::write.table(data.frame(id = seq_len(calls), target = targets, note = notes, status = status,
                                seconds = seconds, peak_mb = peak, message = message_of),
                     details, sep = "\t", quote = FALSE, row.names = FALSE)
}
unlink(work, recursive = TRUE)
bad <- n_crash + n_hang + n_silent + n_corrupt + n_memory + n_sanitizer + n_lost
quit(status = if (bad > 0) 1 else 0)
