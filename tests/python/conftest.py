"""The built package and programs, and small data sets written by svmlight_gen.

The tree is ${VESK_BUILD_DIR}, by default build/release of this checkout; the package is imported
from its python/ folder, so a missing build fails every test instead of skipping them.
"""
import os
import subprocess
import sys
from pathlib import Path

import pytest

BUILD_DIR = Path(os.environ.get("VESK_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "release"))
sys.path.insert(0, str(BUILD_DIR / "python"))


def program(name):
    path = BUILD_DIR / "tools" / name
    assert path.is_file(), f"{path} not built"
    return path


def run(name, *args):
    """Runs a built program; returns its completed process (stdout and stderr as text)."""
    return subprocess.run([str(program(name)), *map(str, args)], capture_output=True, text=True, check=False)


def generate(path, *options):
    result = run("svmlight_gen", *options, path)
    assert result.returncode == 0, result.stderr
    return path


@pytest.fixture(scope="session")
def data_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("data")


@pytest.fixture(scope="session")
def binary_file(data_dir):
    """Sparse binary examples (the loader keeps them in a sparse matrix)."""
    return generate(data_dir / "binary.txt", "--seed", 3, "--examples", 1500, "--features", 400, "--nnz", 15)


@pytest.fixture(scope="session")
def dense_binary_file(data_dir):
    """Dense binary examples (the loader keeps them in a full matrix)."""
    return generate(data_dir / "dense.txt", "--seed", 4, "--examples", 800, "--features", 30, "--dense")


@pytest.fixture(scope="session")
def threaded_binary_file(data_dir):
    """Sparse binary examples enough for four slices of the worker threads (200,000 stored entries each)."""
    return generate(data_dir / "threaded_binary.txt", "--seed", 6, "--examples", 40000, "--features", 2000,
                    "--nnz", 20)


@pytest.fixture(scope="session")
def threaded_dense_binary_file(data_dir):
    """Dense binary examples enough for three slices (30 stored entries each in the full matrix)."""
    return generate(data_dir / "threaded_dense.txt", "--seed", 8, "--examples", 20000, "--features", 30, "--dense")


@pytest.fixture(scope="session")
def threaded_multiclass_file(data_dir):
    """Sparse examples of four classes enough for four slices of the worker threads."""
    return generate(data_dir / "threaded_multiclass.txt", "--seed", 7, "--examples", 10000, "--features", 2000,
                    "--nnz", 20, "--classes", 4)


@pytest.fixture(scope="session")
def multiclass_file(data_dir):
    return generate(data_dir / "multiclass.txt", "--seed", 5, "--examples", 1500, "--features", 300, "--nnz", 20,
                    "--classes", 4)
