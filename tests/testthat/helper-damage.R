# Damages to a fit, each a change a user (or a broken file) could make, with
# the message that names it. Each row: what it does to the fit, the pattern
# of the error, and whether only a continuation reads the damaged part.
fit_damages <- list(
  list(name = "case profile removed",
       damage = function(f) { f$case_profile <- NULL; f },
       message = "has no `case_profile`, the likelihood row of each of its 5 human cases"),
  list(name = "a source column dropped from one chain's likelihoods",
       damage = function(f) {
         f$chains[[2]]$hum_lik <- f$chains[[2]]$hum_lik[, -2, , drop = FALSE]
         f
       },
       message = "chain 2 does not hold likelihoods of 5 profiles under 3 sources \\(it holds 5 profiles under 2 sources\\)"),
  list(name = "sources renamed",
       damage = function(f) { f$sources <- c("A", "B"); f },
       message = "its `sources` \\(A, B\\) are not those of its isolate table \\(Water, Cattle, Chicken\\)"),
  list(name = "likelihood columns relabelled",
       damage = function(f) {
         dimnames(f$chains[[1]]$hum_lik)[[2]] <- c("Cattle", "Water", "Chicken")
         f
       },
       message = "the likelihood columns of chain 1 \\(Cattle, Water, Chicken\\) are not the sources"),
  list(name = "a likelihood made NaN",
       damage = function(f) { f$chains[[2]]$hum_lik[1, 1, 3] <- NaN; f },
       message = "chain 2 stores likelihoods that are not finite"),
  list(name = "a likelihood made a probability above 1",
       damage = function(f) { f$chains[[2]]$hum_lik[1, 1, 3] <- 1e9; f },
       message = "chain 2 stores log-likelihoods above 0, which no probability has"),
  list(name = "a human case dropped",
       damage = function(f) { f$humans <- f$humans[-1, ]; f },
       message = "`case_profile` does not give a profile row for each of its 4 human cases"),
  list(name = "profile rows of other cases",
       damage = function(f) { f$case_profile <- rev(f$case_profile); f },
       message = "`case_profile` does not give the allele profiles of the human cases of its isolate table"),
  list(name = "no chains",
       damage = function(f) { f$chains <- list(); f },
       message = "it has no chains"),
  list(name = "draws cut from one chain",
       damage = function(f) {
         f$chains[[1]]$hum_lik <- f$chains[[1]]$hum_lik[, , 1:5, drop = FALSE]
         f
       },
       message = "chain 1 stores 5 draws, but `settings\\$samples` is 8"),
  list(name = "thin set to 0",
       damage = function(f) { f$settings$thin <- 0L; f },
       message = "`settings\\$thin` is 0; it must be a whole number of at least 2"),
  list(name = "thin not the burn-in thin times a power of two",
       damage = function(f) { f$settings$thin <- 5L; f },
       message = "`settings\\$thin` \\(5\\) is not `settings\\$burnin_thin` \\(3\\) times a power of two"),
  list(name = "a chain's state removed", continue = TRUE,
       damage = function(f) { f$chains[[2]]$state <- NULL; f },
       message = "chain 2 has no state to continue from \\(was the fit modified\\?\\)"),
  list(name = "a chain's random number stream removed", continue = TRUE,
       damage = function(f) { f$chains[[2]]$random <- NULL; f },
       message = "chain 2 has no random number stream to continue from"),
  list(name = "a random number stream of another generator", continue = TRUE,
       damage = function(f) { f$chains[[1]]$random <- c(10403L, 1:6); f },
       message = "the random number stream of chain 1 is not a L'Ecuyer-CMRG stream"),
  list(name = "a state matrix of the wrong shape", continue = TRUE,
       damage = function(f) {
         f$chains[[2]]$state$migration_raw <- f$chains[[2]]$state$migration_raw[-1, ]
         f
       },
       message = "the state of chain 2 has no 3 x 3 matrix `migration_raw`"),
  list(name = "a trace row dropped", continue = TRUE,
       damage = function(f) {
         f$chains[[1]]$evolution <- f$chains[[1]]$evolution[-4, ]
         f
       },
       message = "the trace of chain 1 has 8 rows for 8 stored draws"),
  list(name = "a trace whose iterations skip", continue = TRUE,
       damage = function(f) {
         f$chains[[2]]$evolution[5, "iteration"] <- 100
         f
       },
       message = "the draws of chain 2 are not 3 iterations apart .* draw 3 is at iteration 15 and draw 4 at 100"),
  list(name = "a state at another iteration than the trace's end", continue = TRUE,
       damage = function(f) { f$chains[[1]]$state$iteration <- 3L; f },
       message = "the trace of chain 1 ends at iteration 30 but its state at 3"),
  list(name = "the design of another number of sources",
       damage = function(f) { f$settings$mutation <- f$settings$mutation[-1, ]; f },
       message = "`settings\\$mutation` is not a design with one row per source")
)

# The fit the damages are made to, built once per test process: three
# sources, five human cases of five profiles, two chains of 8 draws at thin
# 3 after 2 x 3 iterations of burn-in.
damage_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) fit <<- fit_fixture(chains = 2, samples = 8, burnin = 2, thin = 3)
    fit
  }
})
