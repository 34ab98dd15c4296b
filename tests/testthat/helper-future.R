# Evaluates `code` under a future plan, then puts the previous plan back, so
# that no test leaves its workers running or its backend set for the next.
# Registries of the batchtools backends go to the session's temporary
# directory rather than into the working directory, and the R processes
# those backends start find the package where this session found it.
with_plan <- function(strategy, code) {
  old_options <- options(future.cache.path = file.path(tempdir(), "future"))
  old_libs <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  old_plan <- future::plan(strategy)
  on.exit({
    future::plan(old_plan)
    options(old_options)
    if (is.na(old_libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old_libs)
  }, add = TRUE)
  code
}
