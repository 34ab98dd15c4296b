# The package's bundled data sets as isolate tables, for the benchmarks
# that run whole analyses. `subsample` keeps at most that many isolates per
# group (a fixed draw), NA keeps all.
subsampled <- function(data, subsample = NA) {
  if (is.na(subsample)) return(data)
  set.seed(20240601)
  rows <- sort(unlist(lapply(split(seq_len(nrow(data)), data$source), function(r) {
    r[sample.int(length(r), min(length(r), as.integer(subsample)))]
  })))
  data[rows, ]
}

read_bundled <- function(name, subsample = NA) {
  if (identical(name, "alberta")) {
    cgf <- subsampled(utils::read.csv(tarnwick_example("alberta_cgf40")), subsample)
    loci <- grep("^cj", names(cgf), value = TRUE)
  } else if (identical(name, "mlst")) {
    profiles <- utils::read.delim(tarnwick_example("mlst_profiles"), colClasses = "character")
    cgf <- join_profiles(subsampled(utils::read.csv(tarnwick_example("mlst_isolates")), subsample),
                         profiles, st = "ST")
    loci <- c("aspA", "glnA", "gltA", "glyA", "pgm", "tkt", "uncA")
  } else {
    stop("unknown data set ", name, call. = FALSE)
  }
  suppressMessages(island_isolates(cgf, source = "source", human = "Human", loci = loci,
                                   drop_missing = TRUE))
}
