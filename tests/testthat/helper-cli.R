# Running the command-line tool in this session, and its input files.

# Runs the tool's main function and returns its status with what it wrote
# to the standard output and to the standard error.
run_cli <- function(...) {
  status <- NULL
  err <- utils::capture.output(
    out <- utils::capture.output(status <- tarnwick:::cli_main(c(...))),
    type = "message"
  )
  list(status = status, out = out, err = err)
}

# A small isolate file in a temporary directory.
cli_fixture_file <- function(name = "isolates.csv", data = fit_fixture_data()) {
  path <- file.path(withr::local_tempdir(.local_envir = parent.frame()), name)
  if (grepl("\\.gz$", name)) {
    connection <- gzfile(path, "w")
    on.exit(close(connection))
  } else {
    connection <- path
  }
  utils::write.table(data, connection, sep = if (grepl("\\.tsv", name)) "\t" else ",",
                     row.names = FALSE, quote = FALSE)
  path
}
