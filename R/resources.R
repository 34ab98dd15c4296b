# Checks of the resources a call asks for, made before the long work starts:
# a request that cannot be met would otherwise fail (or crawl) after
# minutes, with a message that does not say which argument caused it.

# Most bytes a result of the R side may take, the bound the native tables
# have too: a request past it would take a session down rather than fail.
memory_bound <- 4 * 1024^3

# Warns when more threads are asked for than there are cores: the results
# are the same, but threads beyond the cores only wait on each other (on
# one core, 256 threads made a fit 400 times slower than one). The warning
# has class "tarnwick_threads_warning", so that a caller that fits many
# times (self_attribution()) can give it once.
warn_threads <- function(threads, arg = "threads") {
  cores <- parallelly::availableCores()
  if (threads > cores) {
    warning(structure(
      class = c("tarnwick_threads_warning", "warning", "condition"),
      list(message = paste0("`", arg, "` is ", threads, ", more than the ",
                            cores, " cores available (",
                            "parallelly::availableCores()): the results are ",
                            "the same, but threads beyond the cores slow ",
                            "the chains down."),
           call = NULL)))
  }
  invisible(threads)
}

# The bytes attribute_cases() keeps for `draws` draws of the shares at each
# of `stored` recorded iterations (all chains), with `sources` fitted and
# `reported` sources, for `levels` covariate levels: every level's share
# draws as sampled and as reported, with the chain and iteration of each.
attribution_bytes <- function(stored, draws, sources, reported, levels) {
  total <- as.numeric(stored) * draws
  8 * total * (sources + reported * levels + 1)
}

# Stops before attribute_cases() samples when its result would pass
# `memory_bound`, saying how large it would be and how many draws fit.
check_attribution_size <- function(stored, draws, sources, reported, levels,
                                   bound = memory_bound) {
  bytes <- attribution_bytes(stored, draws, sources, reported, levels)
  if (bytes > bound) {
    most <- floor(bound / attribution_bytes(stored, 1, sources, reported, levels))
    count <- function(x) format(x, big.mark = ",", scientific = FALSE)
    stop_arg("`draws = ", format(draws, scientific = FALSE), "` would keep ",
             count(as.numeric(stored) * draws), " draws of the shares (",
             count(draws), " at each of ", stored,
             " recorded iterations) for ", levels, " level",
             if (levels != 1L) "s", ", about ", format_bytes(bytes),
             ", more than the ", format_bytes(bound), " a result may take; ",
             "use at most `draws = ", format(max(1, most), scientific = FALSE), "`.")
  }
  invisible(bytes)
}
