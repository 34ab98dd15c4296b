# Seeded runs of each registered routine on small inputs, stored once from
# the build before the native core was reshaped (tools/make-native-replay.R)
# and recomputed by test-native-replay.R: every value, console line and the
# generator's state after the call must match.
native_replay_runs <- function() {
  data <- data.frame(
    host = rep(c("Human", "Water", "Cattle", "Chicken"), times = c(5, 5, 6, 6)),
    a = c(1, 2, 3, 1, 9,   1, 1, 2, 1, 1,   2, 2, 3, 2, 2, 1,   3, 3, 3, 1, 3, 2),
    b = c(1, 1, 2, 2, 1,   1, 1, 1, 2, 1,   2, 2, 2, 1, 2, 2,   1, 2, 1, 1, 1, 1),
    c = c(5, 5, 6, 5, 6,   5, 5, 5, 5, 6,   6, 6, 5, 6, 6, 6,   5, 6, 6, 5, 6, 5)
  )
  table <- unname(tarnwick::island_isolates(data, "host", "Human", c("a", "b", "c"))$table)
  ng <- 3L
  designs <- list(per_source = diag(1, ng), shared = matrix(1, ng, 1))
  seeded <- function(seed, expr) {
    set.seed(seed)
    output <- utils::capture.output(value <- expr)
    list(value = value, output = output, after = stats::runif(1))
  }
  chain <- function(design, evaluator, threads, start = NULL, samples = 6L) {
    .Call("_tarnwick_island_chain", table, 1, c(1, 1), c(2, 0.5), design, diag(1, ng),
          samples, 2L, 3L, start, as.integer(threads), evaluator, PACKAGE = "tarnwick")
  }
  runs <- list()
  for (name in names(designs)) {
    design <- designs[[name]]
    runs[[paste0("island/", name)]] <- seeded(5, .Call(
      "_tarnwick_island", table, 1, c(1, 1), c(2, 0.5), design, diag(1, ng),
      6L, 2L, 3L, PACKAGE = "tarnwick"))
    for (evaluator in c("fast", "fast-no-early-rejection", "straightforward")) {
      for (threads in c(1L, 3L)) {
        key <- paste("chain", name, evaluator, threads, sep = "/")
        runs[[key]] <- seeded(7, chain(design, evaluator, threads))
        start <- runs[[key]]$value$state
        runs[[paste0(key, "/continued")]] <- seeded(8, chain(design, evaluator, threads,
                                                             start = start, samples = 4L))
      }
    }
  }
  humans <- cbind(c(1, 2, 3, 2), c(1, 2, 1, 3))
  lik <- list(c(-1.5, -0.25, -3), rbind(c(0.2, 0.5, 0.3), c(1, 0.01, 0.4), c(0.7, 0.7, 1e-3)))
  runs[["log_lik"]] <- seeded(9, .Call("_tarnwick_log_lik", humans, lik, c(0.3, -1.2),
                                       PACKAGE = "tarnwick"))
  runs
}
