#' zarn: drag coefficients in free-molecular flow
#'
#' zarn computes the drag coefficient of a body, given as a triangulated
#' surface mesh, in free-molecular (rarefied) flow of a six-species
#' thermospheric gas, by test-particle Monte Carlo. Each sample injects
#' 1,000,000 test particles through the faces of a box around the body with
#' the flux-weighted drifting Maxwellian distribution of the gas, follows
#' each in straight flights from surface hit to surface hit, and re-emits it
#' at every hit with a velocity drawn from the chosen gas-surface
#' interaction model. The momentum given to the body per second, divided by
#' the dynamic pressure \eqn{\frac12 \rho U^2}{rho U^2 / 2} and the body's
#' projected area ([projected_area()]), is the drag coefficient.
#'
#' The main function is [drag_coefficient()]; [read_mesh()] reads and
#' checks a mesh, with [summary()][summary.zarn_mesh()] and
#' [plot()][plot.zarn_mesh()] methods. [aerodynamics()] runs a second
#' engine for lift, side force and moments with standard errors, any number
#' of particles or a target precision, one row on all cores and meshes of
#' any size; its help page says how its definitions differ.
#'
#' @section Interaction models:
#' All three re-emit molecules from a surface at temperature `Ts`; their
#' parameters are dimensionless accommodation coefficients.
#' * **Maxwell** (`model = "maxwell"`, code 0), parameter `epsilon` in
#'   \[0, 1\]: a fraction `epsilon` of the molecules that hit the surface is
#'   reflected specularly (the normal velocity reversed, the tangential
#'   velocity kept); the rest is re-emitted diffusely, fully accommodated to
#'   the surface temperature. `epsilon = 0` is fully diffuse reflection,
#'   `epsilon = 1` fully specular.
#' * **DRIA**, diffuse reflection with incomplete accommodation
#'   (`model = "dria"`, code 1), parameter `alpha` in \[0, 1\]: every
#'   molecule leaves in a random direction of the cosine law, with a speed
#'   that is only partly accommodated to the surface temperature: `alpha = 1`
#'   draws it fully from the surface temperature, `alpha = 0` keeps the
#'   incoming energy.
#' * **CLL**, the Cercignani-Lampis-Lord model (`model = "cll"`, code 2),
#'   parameters `alpha_n` in \[0, 1\], the accommodation coefficient of the
#'   energy of the normal velocity component, and `sigma_t` in \[0, 2\], the
#'   accommodation coefficient of tangential momentum. The kernel uses the
#'   tangential energy accommodation `sigma_t * (2 - sigma_t)`, which lies
#'   in \[0, 1\] exactly for `sigma_t` in \[0, 2\]; as `sigma_t` enters only
#'   through it, `sigma_t` and `2 - sigma_t` give the same scattering.
#'   `alpha_n = sigma_t = 1` forgets the incoming velocity,
#'   `alpha_n = sigma_t = 0` reflects specularly.
#'
#' Outside these ranges the kernels are not defined (a square root of a
#' negative number), so [drag_coefficient()] rejects such values.
#'
#' @section Inputs:
#' One row of `conditions` per sample:
#'
#' | column | quantity | unit | condition |
#' |---|---|---|---|
#' | `U` | speed of the flow relative to the body | m/s | > 0 |
#' | `Ts` | surface temperature | K | > 0 |
#' | `Ta` | atmospheric temperature | K | > 0 |
#' | `yaw` | flow angle from +x towards +y | rad | finite |
#' | `pitch` | flow angle lifting the flow towards +z | rad | finite |
#' | `epsilon` | Maxwell: fraction of specular reflection | - | \[0, 1\] |
#' | `alpha` | DRIA: energy accommodation | - | \[0, 1\] |
#' | `alpha_n` | CLL: normal energy accommodation | - | \[0, 1\] |
#' | `sigma_t` | CLL: tangential momentum accommodation | - | \[0, 2\] |
#'
#' The flow relative to the body runs along
#' (cos yaw cos pitch, sin yaw cos pitch, sin pitch) in the mesh's axes.
#' The gas is a mixture of atomic and molecular oxygen, atomic and
#' molecular nitrogen, helium and atomic hydrogen (`O`, `O2`, `N`, `N2`,
#' `He`, `H`), given by its mole fractions; only their ratios matter, as the
#' number density cancels out of the drag coefficient. Lengths are in the
#' mesh's unit, which cancels out too.
#'
#' @section Reproducibility and threads:
#' Samples run in parallel on OpenMP threads. Under the default batch
#' seeding every thread has a generator seeded from R's generator, so the
#' same [set.seed()] and the same inputs reproduce a batch bit for bit
#' **only with the same thread count**: a result depends on the thread
#' count. Under `seeding = "row"` every row has a generator of its own and
#' its value depends neither on the thread count nor on how the batch is
#' split, also across the workers of the future framework. The thread count
#' is the argument `threads`, else the option `zarn.threads`, else the
#' cores available ([parallelly::availableCores()]) within the runtime's
#' default and the number of rows, and never more than `OMP_THREAD_LIMIT`
#' allows. Long batches can show their progress (option `zarn.progress`)
#' and, under row seeding, resume from a checkpoint file; see the
#' vignettes.
#'
#' In a process forked from a session that has run a batch
#' ([parallel::mclapply()], `future::plan(future::multicore)`), the OpenMP
#' runtime's threads do not exist and the runtime would wait for them for
#' ever; zarn then runs that process's batches on threads it starts itself,
#' with the same values, and prints a notice once per process. A thread
#' count the system cannot start (a limit on processes or memory) is an
#' error of class `zarn_native_error`, raised before any row runs.
#'
#' @section Range of the inputs:
#' [drag_coefficient()] refuses, with the reason, inputs a sample cannot
#' resolve in double precision: a speed `U` so low that the dynamic pressure
#' \eqn{\frac12 \rho U^2}{rho U^2 / 2} underflows (about 5e-149 m/s for
#' atomic oxygen), a speed at or above the speed of light, and temperatures
#' whose most probable thermal speed \eqn{\sqrt{2 k T / m}}{sqrt(2 k T / m)}
#' underflows (below about 8.1e-286 K) or exceeds the speed of light for the
#' lightest species present. A flow far below the thermal speed of the gas
#' is computed, but the drag is then a small difference of large thermal
#' momentum fluxes: when the expected relative standard error of one sample,
#' about \eqn{c / (U \sqrt{N})}{c / (U sqrt(N))} for the most probable speed
#' `c` of the mean molecular mass and `N` = 1,000,000 test particles, exceeds
#' 1\%, a warning of class `zarn_precision_warning` gives it.
#'
#' Inputs a careful user rarely means draw a warning of class
#' `zarn_plausibility_warning` (fields `column` and `rows`): `yaw` or `pitch`
#' beyond a full turn (radians are expected), `U` outside 500 to 20,000 m/s,
#' `Ts` or `Ta` outside 50 to 5,000 K. `options(zarn.plausibility = FALSE)`
#' silences them.
#'
#' Mole fractions whose largest value lies outside \[1e-100, 1e100\] are
#' divided by their largest before use, since only their ratios matter and
#' the library's products of fractions, masses and number density would
#' otherwise underflow or overflow; other fractions reach the library as
#' given, so their results are exactly those of the raw interface.
#'
#' @section The raw interface:
#' The library's entry point can be called directly as
#' `.C("zarn_R", m, X, fractions, mesh_file, model, verbose, Cd_out,
#' PACKAGE = "zarn")`, with `m` rows of `X` (column-major, columns `U`,
#' `Ts`, `Ta`, `yaw`, `pitch` and the model's one or two parameters), six
#' fractions, the path of an ASCII STL file in the library's layout, the
#' model's code, a verbosity flag and an output vector of `m` doubles. It
#' checks nothing: a length that does not match `m` makes it read or write
#' past a vector (and can end the R session), and a file that is not in the
#' layout (binary STL, an empty or truncated file, numbers it cannot read)
#' gives NaN or a meaningless number without an error. [drag_coefficient()],
#' [read_mesh()] and [projected_area()] are the safe route: they check every
#' argument and the mesh first.
#'
#' @useDynLib zarn, .registration = TRUE
"_PACKAGE"
