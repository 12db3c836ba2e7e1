# The gas-surface interaction models: one entry each, in the order of their
# native codes. Adding a model means adding its entry here and its kernel in
# the library; every check, message and label of the R layer reads this
# table.
#
# `parameters` lists a model's parameters in the order of the native input
# matrix's columns 5 and 6, each with its meaning and the closed interval on
# which the model is defined. CLL's tangential coefficient enters the kernel
# as sigma_t * (2 - sigma_t), which lies in [0, 1] exactly when sigma_t lies
# in [0, 2].
zarn_models <- list(
  maxwell = list(code = 0L, label = "Maxwell", parameters = list(
    epsilon = list(meaning = "fraction of specular reflection", range = c(0, 1))
  )),
  dria = list(code = 1L, label = "DRIA", parameters = list(
    alpha = list(meaning = "energy accommodation coefficient", range = c(0, 1))
  )),
  cll = list(code = 2L, label = "CLL", parameters = list(
    alpha_n = list(meaning = "normal energy accommodation coefficient", range = c(0, 1)),
    sigma_t = list(meaning = "tangential momentum accommodation coefficient", range = c(0, 2))
  ))
)

# Views of the table that the checks use: the names in code order, each
# model's parameter ranges, every parameter's meaning, and the labels by name.
model_names <- names(zarn_models)
model_parameters <- lapply(zarn_models, function(m) lapply(m$parameters, `[[`, "range"))
parameter_meaning <- unlist(lapply(unname(zarn_models),
  function(m) vapply(m$parameters, `[[`, "", "meaning")))
model_labels <- vapply(zarn_models, `[[`, "", "label")
