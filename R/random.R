# How a seed becomes random numbers. Every function that takes a `seed`
# turns it into a number the same way, and every random number the package
# draws comes from one of two streams made from that number, so that a
# result is reproducible from its seed alone, and the session's own random
# numbers are left as they were.
#
# * The chains of a fit each draw from a parallel L'Ecuyer-CMRG stream, the
#   ones future.apply gives the elements of a call with `future.seed =
#   seed` (chain_seeds()), so that a fit run in pieces, on any backend,
#   starts its chains where one run over the chains would.
# * Everything else (the shares sampler of an attribution, the split of a
#   self-attribution and the seeds of its fits) draws from R's default
#   Mersenne-Twister generator set by set.seed(seed) (with_seed()).

# The seed of a call: the one given, checked, or one drawn from the
# session's stream (the one draw a seedless call makes), which the result
# keeps.
resolve_seed <- function(seed) {
  if (is.null(seed)) return(sample.int(.Machine$integer.max, 1L))
  check_count(seed, "seed", lower = -.Machine$integer.max)
}

# The random number stream each chain starts from.
chain_seeds <- function(seed, chains) {
  keeping_random_state({
    RNGkind("L'Ecuyer-CMRG")
    set.seed(seed)
    stream <- get(".Random.seed", envir = globalenv())
    seeds <- vector("list", chains)
    for (k in seq_len(chains)) {
      seeds[[k]] <- parallel::nextRNGSubStream(stream)
      stream <- parallel::nextRNGStream(stream)
    }
    seeds
  })
}

# Evaluates `code` with the default generator seeded by `seed`.
with_seed <- function(seed, code) {
  keeping_random_state({
    set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
             sample.kind = "Rejection")
    code
  })
}

# Evaluates `code`, then puts the session's random number state back as it
# was (future.apply, set.seed() and RNGkind() would otherwise move it on).
keeping_random_state <- function(code) {
  session <- random_state()
  on.exit(restore_random_state(session), add = TRUE)
  code
}

# R's random number state: the saved seed (NULL in a session that has drawn
# no random number yet) and the kinds of generator in use.
random_state <- function() {
  list(seed = get0(".Random.seed", envir = globalenv(), inherits = FALSE),
       kind = RNGkind())
}

# Puts R's random number state back as it was. A saved seed records the
# kinds of generator too; without one, the kinds are set back and the seed
# removed again, as it was absent.
restore_random_state <- function(state) {
  if (is.null(state$seed)) {
    suppressWarnings(RNGkind(state$kind[[1]], state$kind[[2]], state$kind[[3]]))
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  } else {
    assign(".Random.seed", state$seed, envir = globalenv())
  }
}
