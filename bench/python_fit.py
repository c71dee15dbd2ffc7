#!/usr/bin/python3
"""VeskClassifier.fit beside scikit-learn's linear SVMs and beside the program's own solver time;
with --cv, VeskClassifierCV beside grid searches.

    bench/python_fit.py [--quick] [--threads T] [SET ...]
    bench/python_fit.py --cv [SET ...]
    bench/python_fit.py --cv-planes [SET ...]

For every set, at C = 1, one table row per trainer: the wall time of fit (the examples already in
memory, loaded once by vesk.load_svmlight), the primal objective of the model it returns, and both
as ratios to VeskClassifier on one thread.

Every set: VeskClassifier on 1 and T threads. Binary sets: VeskClassifier with bias 1,
LinearSVC(loss="hinge", dual=True, tol=0.1, LIBLINEAR's own default) with its intercept (intercept_scaling 1: the same regularized-bias
objective), and SGDClassifier(loss="hinge", alpha = 1/(C n): the same objective scaled by 1/(C n),
its intercept not regularized). The objective of every model is
    0.5*(|w|^2 + w0^2) + C * sum_i max(0, 1 - y_i*(w.x_i + w0)).
Multi-class sets: VeskClassifier against LinearSVC(multi_class="crammer_singer", fit_intercept=False,
tol=0.1), the same objective
    0.5*|W|^2 + C * sum_i max(0, max_{j != y_i} 1 + w_j.x_i - w_{y_i}.x_i),
and SGDClassifier (one-against-the-rest hinge: its W evaluated in that objective, which it does not
minimise).

A last table puts the fit (one thread) beside the program (veskbin -b 1 or veskmc) on the same file:
the program's solver time (vesk_time of its report, loading not counted) against the wall time of
fit, and the solver's time inside that fit (the tim= of its last progress line), whose ratio to the
fit's wall time is what the package adds (validation, the copy of the examples, the labels), measured
in one run and so not blurred by the load of a shared machine.

Sets: a9a, ijcnn1, news20.t (multi-class) from ../shared/data, unpacked to
${VESK_DATA_DIR:-/tmp/vesk-data}, and generated-1M (svmlight_gen --seed 7 --examples 1000000
--features 1000000 --nnz 40, written to ${VESK_BENCH_DIR:-/tmp/vesk-bench}/python), left out by
--quick. Runs shorter than 10 s (fits and program runs alike) are repeated 3 times and the fastest is
kept. The package and programs come from ${VESK_BUILD:-build/release}.

--cv: on a9a, ijcnn1 and news20.t (default), C chosen by 5-fold cross-validation (stratified,
shuffled with seed 0, the same folds for every trainer) over the same grid, on one thread:
VeskClassifierCV (the warm-started path), GridSearchCV(VeskClassifier()) and
GridSearchCV(LinearSVC(...)) with the LinearSVC settings above; each refits at its best C. The grid
is 0.01, 0.1, 1, 10 on the binary sets and 0.001, 0.01, 0.1 on news20.t, where a single fit at C = 1
already takes some 1400 iterations. One table row per trainer: the wall time of fit, the chosen C,
its mean validation accuracy, and the time as a ratio to VeskClassifierCV's.

--cv-planes: where the time of VeskClassifierCV's path goes, on the --cv sets, grids and folds, with
every plane kept (forget_after 0) and with the path's default plane rule. One row per C, means over
the folds: the iterations that C adds to the path, the planes held at its end, the fit's seconds and
the solver's timed parts in it (the QP, W's assembly, the new cut with its products with the planes
held, the outputs), and Q_P; a last row per rule gives the wall time of the whole path (folds one
after another on one thread). The two rules run at the same time, each on a thread of its own, so that
both see the same load of a shared machine.
"""
import argparse
import contextlib
import io
import os
import re
import subprocess
import sys
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("VESK_BUILD", ROOT / "build" / "release"))
sys.path.insert(0, str(BUILD / "python"))

import vesk  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.linear_model import SGDClassifier  # noqa: E402
from sklearn.model_selection import GridSearchCV, StratifiedKFold  # noqa: E402
from sklearn.svm import LinearSVC  # noqa: E402

C = 1.0
# LIBLINEAR's own stopping tolerance of these dual solvers (scikit-learn's default, 1e-4, runs them
# far past the objective that VeskClassifier's tol=0.01 reaches).
LIBLINEAR_TOL = 0.1
REPEAT_BELOW = 10.0
REPEATS = 3
DATA = Path(os.environ.get("VESK_DATA_DIR", "/tmp/vesk-data"))
WORK = Path(os.environ.get("VESK_BENCH_DIR", "/tmp/vesk-bench")) / "python"
GENERATED_1M = ["--seed", "7", "--examples", "1000000", "--features", "1000000", "--nnz", "40", "--classes", "2",
                "--noise", "0.05"]
SETS = {"a9a": "binary", "ijcnn1": "binary", "news20.t": "multiclass", "generated-1M": "binary"}
CV_SETS = ["a9a", "ijcnn1", "news20.t"]
CV_GRIDS = {"binary": [0.01, 0.1, 1.0, 10.0], "multiclass": [0.001, 0.01, 0.1]}
CV_FOLDS = 5


def set_file(name):
    if name != "generated-1M":
        return DATA / name
    path = WORK / "generated-1M.train"
    if not path.exists():
        WORK.mkdir(parents=True, exist_ok=True)
        subprocess.run([str(BUILD / "tools" / "svmlight_gen"), *GENERATED_1M, str(path) + ".part"], check=True)
        os.replace(str(path) + ".part", path)
    return path


def timed_fit(make, X, y):
    """The fastest wall time of fit (of up to REPEATS runs while runs stay short), its model, and for a
    VeskClassifier the solver's own time in that fit (the tim= of its last progress line), else None."""
    best = None
    for _ in range(REPEATS):
        model = make()
        progress = io.StringIO()
        start = time.perf_counter()
        with warnings.catch_warnings(), contextlib.redirect_stdout(progress):
            warnings.simplefilter("ignore", ConvergenceWarning)
            model.fit(X, y)
        elapsed = time.perf_counter() - start
        solver = re.findall(r"tim=([0-9.]+)", progress.getvalue())
        if best is None or elapsed < best[0]:
            best = (elapsed, model, float(solver[-1]) if solver else None)
        if elapsed >= REPEAT_BELOW:
            break
    return best


def binary_objective(model, X, signs):
    w = np.ravel(model.coef_)
    w0 = float(np.ravel(model.intercept_)[0])
    margins = signs * (X @ w + w0)
    return 0.5 * (w @ w + w0 * w0) + C * np.maximum(0.0, 1.0 - margins).sum()


def multiclass_objective(model, X, y):
    scores = np.asarray(X @ model.coef_.T)
    own = np.searchsorted(model.classes_, y)
    rows = np.arange(len(y))
    own_scores = scores[rows, own].copy()
    scores[rows, own] = -np.inf
    loss = np.maximum(0.0, 1.0 + scores.max(axis=1) - own_scores)
    return 0.5 * np.sum(model.coef_ ** 2) + C * loss.sum()


def linear_svc(kind, C):
    # A fixed seed of its coordinate order, so that the grid search chooses the same C in every run.
    if kind == "binary":
        return LinearSVC(C=C, loss="hinge", dual=True, tol=LIBLINEAR_TOL, random_state=0)
    return LinearSVC(C=C, multi_class="crammer_singer", fit_intercept=False, tol=LIBLINEAR_TOL, random_state=0)


def trainers(kind, n, threads):
    """(name, threads, factory) of every trainer of a set of this kind and size."""
    # verbose=1: the progress lines give the solver's time inside the fit.
    rows = [("VeskClassifier", 1, lambda: vesk.VeskClassifier(C=C, verbose=1)),
            ("VeskClassifier", threads, lambda: vesk.VeskClassifier(C=C, n_jobs=threads, verbose=1))]
    rows.append(("LinearSVC hinge" if kind == "binary" else "LinearSVC crammer_singer", 1, lambda: linear_svc(kind, C)))
    rows.append(("SGDClassifier hinge", 1, lambda: SGDClassifier(loss="hinge", alpha=1.0 / (C * n), random_state=0)))
    return rows


def program_solver_time(kind, path):
    """The fastest vesk_time of the program's verbose report on the file, with the fit's settings (of up
    to REPEATS runs while runs stay short)."""
    program = ["veskbin", "-b", "1"] if kind == "binary" else ["veskmc"]
    best = None
    for _ in range(REPEATS):
        out = subprocess.run([str(BUILD / "tools" / program[0]), *program[1:], "-c", str(C), str(path), os.devnull],
                             capture_output=True, text=True, check=True).stdout
        seconds = float(re.search(r"vesk_time\s*:\s*([0-9.]+)", out).group(1))
        best = seconds if best is None else min(best, seconds)
        if seconds >= REPEAT_BELOW:
            break
    return best


def cross_validation_table(names):
    """VeskClassifierCV against grid searches over the same grid and folds, one thread each."""
    print("| set | grid of C | trainer | fit s | chosen C | mean validation accuracy | time / VeskClassifierCV |")
    print("| --- | --- | --- | ---: | ---: | ---: | ---: |")
    for name in names:
        kind = SETS[name]
        X, y = vesk.load_svmlight(set_file(name))
        grid = CV_GRIDS[kind]
        folds = list(StratifiedKFold(CV_FOLDS, shuffle=True, random_state=0).split(X, y))
        rows = [("VeskClassifierCV", lambda: vesk.VeskClassifierCV(Cs=grid, cv=folds)),
                ("GridSearchCV(VeskClassifier)", lambda: GridSearchCV(vesk.VeskClassifier(), {"C": grid}, cv=folds)),
                ("GridSearchCV(LinearSVC)", lambda: GridSearchCV(linear_svc(kind, 1.0), {"C": grid}, cv=folds))]
        reference = None
        for trainer, make in rows:
            seconds, model, _ = timed_fit(make, X, y)
            reference = reference or seconds
            print(f"| {name} | {', '.join(f'{C:g}' for C in grid)} | {trainer} | {seconds:.3f} | "
                  f"{model.best_params_['C']:g} | {model.best_score_:.4f} | {seconds / reference:.2f} |", flush=True)


def path_profile(names):
    """The per-C figures of VeskClassifierCV's path with every plane kept and with the default rule."""
    print("| set | forget_after | C | iterations added | planes held | fit s | QP s | W s | cut and products s | "
          "outputs s | Q_P |")
    print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for name in names:
        X, y = vesk.load_svmlight(set_file(name))
        grid = np.asarray(CV_GRIDS[SETS[name]])
        folds = list(StratifiedKFold(CV_FOLDS, shuffle=True, random_state=0).split(X, y))
        labels, classes = np.unique(y, return_inverse=True)
        model = vesk.VeskClassifierCV(Cs=grid, cv=folds)

        def timed_path(forget_after):
            options = model._classifier(grid[0], 1)._training_options()
            if forget_after is not None:
                options.forget_after = forget_after
            start = time.perf_counter()
            runs = model._path(X, classes, folds, grid, len(labels), options, 1)
            return runs, time.perf_counter() - start

        rules = ((0, "0 (every plane kept)"), (None, "default"))
        # The path releases the interpreter's lock: both rules train at once.
        with ThreadPoolExecutor(len(rules)) as pool:
            paths = list(pool.map(timed_path, [forget_after for forget_after, _ in rules]))
        for (_, rule), (runs, wall) in zip(rules, paths):
            for g, C in enumerate(grid):
                mean = {key: np.mean([fold[g][key] for fold in runs]) for key in
                        ("added_cuts", "n_planes", "fit_time", "qp_time", "w_time", "add_time", "output_time", "Q_P")}
                print(f"| {name} | {rule} | {C:g} | {mean['added_cuts']:.1f} | {mean['n_planes']:.1f} | "
                      f"{mean['fit_time']:.3f} | {mean['qp_time']:.3f} | {mean['w_time']:.3f} | {mean['add_time']:.3f} | "
                      f"{mean['output_time']:.3f} | {mean['Q_P']:.4f} |")
            print(f"| {name} | {rule} | whole path | | | {wall:.3f} | | | | | |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="leave out the generated set")
    parser.add_argument("--threads", type=int, default=8, help="threads of the second VeskClassifier row")
    parser.add_argument("--cv", action="store_true", help="the cross-validation table instead of the fits")
    parser.add_argument("--cv-planes", action="store_true", help="where the time of VeskClassifierCV's path goes")
    parser.add_argument("sets", nargs="*", help="sets to run (default: all)")
    args = parser.parse_args()
    subprocess.run(["bash", str(ROOT.parent / "shared" / "data" / "unpack.sh"), str(DATA)], check=True,
                   stdout=subprocess.DEVNULL)
    print(f"load average at start: {os.getloadavg()[0]:.1f}")
    if args.cv or args.cv_planes:
        (cross_validation_table if args.cv else path_profile)(args.sets or CV_SETS)
        print(f"load average at end: {os.getloadavg()[0]:.1f}")
        return
    names = args.sets or [s for s in SETS if not (args.quick and s.startswith("generated"))]
    print("| set | examples | features | trainer | threads | fit s | objective | objective / vesk | time / vesk |")
    print("| --- | ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: |")
    program_rows = []
    for name in names:
        kind = SETS[name]
        path = set_file(name)
        X, y = vesk.load_svmlight(path)
        signs = np.where(y == 1, 1.0, -1.0)
        reference = None
        for trainer, threads, make in trainers(kind, X.shape[0], args.threads):
            seconds, model, solver_seconds = timed_fit(make, X, y)
            objective = binary_objective(model, X, signs) if kind == "binary" else multiclass_objective(model, X, y)
            if reference is None:
                reference = (seconds, objective)
                program_rows.append((name, program_solver_time(kind, path), seconds, solver_seconds))
            print(f"| {name} | {X.shape[0]} | {X.shape[1]} | {trainer} | {threads} | {seconds:.3f} | {objective:.3f} "
                  f"| {objective / reference[1]:.4f} | {seconds / reference[0]:.2f} |", flush=True)
    print()
    print("| set | program solver s | fit s | fit / program solver | solver s in the fit | fit / its solver |")
    print("| --- | ---: | ---: | ---: | ---: | ---: |")
    for name, program, fit, solver in program_rows:
        print(f"| {name} | {program:.3f} | {fit:.3f} | {fit / program:.3f} | {solver:.3f} | {fit / solver:.3f} |")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
