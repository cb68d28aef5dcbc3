"""The package as Python users expect it: the project's version, type
information, and numpydoc docstrings on every public name."""
import inspect
import os
import re

import kiv

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_version_is_the_projects():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        want = re.search(r"project\(kiv VERSION ([0-9.]+)", f.read()).group(1)
    assert kiv.__version__ == want


def test_the_package_says_it_is_typed():
    assert os.path.exists(os.path.join(os.path.dirname(kiv.__file__), "py.typed"))
    hints = inspect.signature(kiv.KDTree.query).parameters
    assert all(p.annotation is not inspect.Parameter.empty for p in hints.values()
               if p.name != "self")


def public_callables():
    for name in kiv.__all__:
        obj = getattr(kiv, name)
        if inspect.isclass(obj) or inspect.isfunction(obj):
            yield name, obj
        if inspect.isclass(obj):
            for attr, member in vars(obj).items():
                if not attr.startswith("_"):
                    yield f"{name}.{attr}", member


def test_every_public_name_has_a_numpydoc_docstring():
    missing, no_sections = [], []
    for name, obj in public_callables():
        doc = (obj.fget if isinstance(obj, property) else obj).__doc__
        if not doc or not doc.strip():
            missing.append(name)
            continue
        if inspect.isfunction(obj):
            params = [p for p in inspect.signature(obj).parameters if p != "self"]
            if params and "Parameters\n" not in doc:
                no_sections.append(name)
    assert missing == [] and no_sections == []
    assert kiv.__doc__ and issubclass(kiv.KivError, ValueError) and kiv.KivError.__doc__
