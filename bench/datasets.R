# Data sets of the benchmark, as integer isolate tables.

# (a) The bundled Alberta CGF data: 40 binary loci, three sources.
example_table <- function() {
  cgf <- read.csv(tarnwick::tarnwick_example("alberta_cgf40"))
  loci <- grep("^cj", names(cgf), value = TRUE)
  suppressMessages(tarnwick::island_isolates(cgf, source = "source", human = "Human",
                                             loci = loci, drop_missing = TRUE))$table
}

# (b), (c) Seven-locus MLST sets built from real profiles: n_st sequence
# types spread over five sources, each clonal complex with its own source
# preferences plus noise, two source isolates per type on average and one
# human case for every two types.
mlst_table <- function(profiles, n_st, seed = 1) {
  set.seed(seed)
  pick <- profiles[sample(nrow(profiles), n_st), ]
  cc <- ifelse(nzchar(pick$clonal_complex), pick$clonal_complex,
               paste0("none", pick$ST %% 20))
  complexes <- unique(cc)
  rows_normalised <- function(m) m / rowSums(m)
  preference <- rows_normalised(matrix(stats::rgamma(length(complexes) * 5, 0.5), ncol = 5))
  noise <- rows_normalised(matrix(stats::rgamma(n_st * 5, 1), ncol = 5))
  st_preference <- 0.8 * preference[match(cc, complexes), ] + 0.2 * noise
  n_source <- 2 * n_st
  st_of <- c(seq_len(n_st), sample(n_st, n_source - n_st, replace = TRUE))
  source_of <- vapply(st_of, function(u) sample(5L, 1L, prob = st_preference[u, ]), 1L)
  n_human <- n_st %/% 2
  human_source <- sample(5L, n_human, replace = TRUE, prob = c(0.4, 0.3, 0.15, 0.1, 0.05))
  human_st <- vapply(human_source, function(s) sample(n_st, 1L, prob = st_preference[, s]), 1L)
  alleles <- as.matrix(pick[, c("aspA", "glnA", "gltA", "glyA", "pgm", "tkt", "uncA")])
  table <- rbind(cbind(pick$ST[st_of], alleles[st_of, ], source_of),
                 cbind(pick$ST[human_st], alleles[human_st, ], 0L))
  storage.mode(table) <- "integer"
  dimnames(table) <- NULL
  table
}

read_profiles <- function(path) {
  profiles <- utils::read.delim(path, stringsAsFactors = FALSE)
  profiles[stats::complete.cases(profiles[, 1:8]), ]
}
