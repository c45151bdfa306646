"""Builds the rivlet module from the library's own sources (see sources.txt).

    /usr/bin/python3 -m venv --system-site-packages venv
    venv/bin/pip install --no-build-isolation ./python

(Debian: python3-venv python3-pip python3-dev python3-setuptools python3-wheel.)

The version is the project's, from the top-level CMakeLists.txt.
"""
import os
import re
import sys

# Commands that make a wheel or its metadata, which setuptools before 70.1
# leaves to the wheel package (pip's "invalid command 'bdist_wheel'").
WHEEL_COMMANDS = {"bdist_wheel", "dist_info", "editable_wheel"}


def missing_for_the_build(argv):
    """What this Python lacks to build the module, in words, or None."""
    try:
        import setuptools
    except ImportError:
        return "setuptools>=61"
    version = tuple(int(n) for n in re.findall(r"\d+", setuptools.__version__)[:2])
    if version < (61, 0):
        return f"setuptools>=61 (it has {setuptools.__version__})"
    if version < (70, 1) and WHEEL_COMMANDS & set(argv):
        try:
            import wheel  # noqa: F401
        except ImportError:
            return f"the wheel package (its setuptools {setuptools.__version__} needs it for a wheel)"
    return None


MISSING = missing_for_the_build(sys.argv[1:])
if MISSING is not None:
    sys.exit(f"rivlet: {sys.executable} cannot build the module: it lacks {MISSING}; on Debian use "
             "/usr/bin/python3 with python3-setuptools and python3-wheel, or install them into the environment")

from setuptools import Extension, setup  # noqa: E402
from setuptools.command.build_ext import build_ext  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"project\(\s*rivlet\s+VERSION\s+(\d+)\.(\d+)\.(\d+)", f.read())
    if match is None:
        raise RuntimeError("no project(rivlet VERSION x.y.z) in CMakeLists.txt")
    return match.groups()


def module_sources():
    system = "windows" if sys.platform == "win32" else "posix"
    sources = []
    with open(os.path.join(HERE, "sources.txt"), encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if words and (len(words) == 1 or words[1] == system):
                # absolute, so that the objects stay under the build folder
                sources.append(os.path.join(ROOT, words[0]))
    return sources


MAJOR, MINOR, PATCH = project_version()
VERSION = f"{MAJOR}.{MINOR}.{PATCH}"


class BuildExt(build_ext):
    """Writes rivlet_version.h from the library's template, then builds."""

    def build_extensions(self):
        include = os.path.join(self.build_temp, "include")
        os.makedirs(include, exist_ok=True)
        with open(os.path.join(ROOT, "writer", "rivlet_version.h.in"), encoding="utf-8") as f:
            text = f.read()
        for name, value in (("MAJOR", MAJOR), ("MINOR", MINOR), ("PATCH", PATCH)):
            text = text.replace(f"@PROJECT_VERSION_{name}@", value)
        with open(os.path.join(include, "rivlet_version.h"), "w", encoding="utf-8") as f:
            f.write(text)
        for ext in self.extensions:
            ext.include_dirs.insert(0, include)
        if self.compiler.compiler_type == "msvc":
            args = ["/std:c++17"]
        else:
            args = ["-std=c++17", "-fvisibility=hidden"]
        for ext in self.extensions:
            ext.extra_compile_args = args
        super().build_extensions()


setup(
    name="rivlet",
    version=VERSION,
    description="Writes Motion-JPEG AVI movies from JPEG images held in memory",
    license="MIT",
    classifiers=["License :: OSI Approved :: MIT License"],
    python_requires=">=3.10",
    packages=["rivlet"],
    package_data={"rivlet": ["py.typed", "_rivlet.pyi"]},
    ext_modules=[
        Extension(
            "rivlet._rivlet",
            sources=[os.path.join(HERE, "src", "rivlet_module.cpp")] + module_sources(),
            include_dirs=[os.path.join(ROOT, d) for d in ("writer", "jpeg", "reader", "platform")],
            define_macros=[("RIVLET_STATIC", None)],
            language="c++",
        )
    ],
    cmdclass={"build_ext": BuildExt},
)
