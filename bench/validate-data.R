# The data sets of the posterior validation and the runs made on them.
#
# The long reference runs (bench/validate-reference.R) and the candidate runs
# of `make validate` (bench/validate.R) read their data and settings from
# here, so that both always fit the same isolates the same way; a stored
# reference also keeps a key of its isolate table (isolate_key() in
# validate-compare.R), which the comparison checks.
#
# Data sets:
#   small    60 isolates drawn from each group of the bundled Alberta data,
#            the isolates with a missing call dropped: a very long run is
#            cheap (about 0.07 ms per iteration on one thread).
#   alberta  all of the bundled Alberta data, missing calls dropped (about
#            3.6 ms per iteration on one thread on the shared machine).
#   mlst     the simulated 7-locus MLST study (isolates joined to their
#            profiles by ST; isolates of an ST with a blank locus dropped).

validation_datasets <- c("small", "alberta", "mlst")

# A subsample of `per_group` rows of each group, drawn with R's default
# generator under a fixed seed; the kinds are named so that the draw does not
# depend on the session's settings.
subsample_groups <- function(data, column, per_group, seed) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
            assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  rows <- unlist(lapply(split(seq_len(nrow(data)), data[[column]]), function(r) {
    r[sample.int(length(r), min(length(r), per_group))]
  }))
  data[sort(rows), , drop = FALSE]
}

# The isolate table of a data set, from the package's bundled files.
validation_isolates <- function(name) {
  switch(name,
    small = ,
    alberta = {
      cgf <- utils::read.csv(tarnwick::tarnwick_example("alberta_cgf40"),
                             colClasses = "character")
      if (name == "small") cgf <- subsample_groups(cgf, "source", 60L, 20261225L)
      suppressMessages(tarnwick::island_isolates(
        cgf, source = "source", human = "Human",
        loci = grep("^cj", names(cgf), value = TRUE), drop_missing = TRUE))
    },
    mlst = {
      isolates <- utils::read.csv(tarnwick::tarnwick_example("mlst_isolates"),
                                  colClasses = "character")
      profiles <- utils::read.delim(tarnwick::tarnwick_example("mlst_profiles"),
                                    colClasses = "character")
      loci <- c("aspA", "glnA", "gltA", "glyA", "pgm", "tkt", "uncA")
      joined <- merge(isolates, profiles, by = "ST")
      # A blank locus is a missing call: such isolates are left out.
      typed <- rowSums(joined[, loci] == "") == 0L
      joined <- joined[typed, , drop = FALSE]
      joined <- joined[order(joined$isolate), , drop = FALSE]
      tarnwick::island_isolates(joined, source = "source", human = "Human",
                                loci = loci, st = "ST")
    },
    stop("Unknown validation data set \"", name, "\"; the data sets are ",
         paste(validation_datasets, collapse = ", "), ".", call. = FALSE)
  )
}

# How each data set is run: the reference runs (fixed sampler, run once) and
# the candidate runs of `make validate`. Iterations per chain are
# (burnin + samples) * thin. `attribution` holds the arguments of
# attribute_cases() (its defaults but the seed).
validation_settings <- function(name) {
  switch(name,
    small = list(
      description = paste("60 isolates drawn from each group of the bundled",
                          "Alberta CGF data (seed 20261225), missing calls dropped"),
      reference = list(chains = 4L, samples = 10000L, burnin = 100L, thin = 200L,
                       seed = 1L, attribution_seed = 1L),
      candidate = list(chains = 4L, samples = 2000L, burnin = 50L, thin = 100L)
    ),
    alberta = list(
      description = "all of the bundled Alberta CGF data, missing calls dropped",
      reference = list(chains = 4L, samples = 4500L, burnin = 500L, thin = 100L,
                       seed = 1L, attribution_seed = 1L),
      candidate = list(chains = 4L, samples = 1500L, burnin = 200L, thin = 100L)
    ),
    mlst = list(
      description = paste("the simulated 7-locus MLST study (mlst_isolates joined",
                          "to mlst_profiles by ST), isolates of an ST with a",
                          "blank locus dropped"),
      reference = list(chains = 4L, samples = 10000L, burnin = 100L, thin = 300L,
                       seed = 1L, attribution_seed = 1L),
      candidate = list(chains = 4L, samples = 2000L, burnin = 50L, thin = 200L)
    ),
    stop("Unknown validation data set \"", name, "\".", call. = FALSE)
  )
}
