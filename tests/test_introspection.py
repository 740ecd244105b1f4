"""Describing host objects and types, and finding where a host class lives."""

import shutil

import pytest
from helpers import EXTENSIONS, SETUP_ERROR

import valtren_computer.valtren_core as core


@pytest.mark.parametrize(
    "call",
    [lambda cc: cc.inspectClass(None, True), lambda cc: cc.findNameSpaceAndAssembly("Model")],
    ids=["inspectClass", "findNameSpaceAndAssembly"],
)
def test_guard(vc, host, call):
    core._validSetup_ = False
    with pytest.raises(OSError) as raised:
        call(vc)
    assert raised.value.args == (SETUP_ERROR,)
    assert host.log("ValtrenClassInspector") == []


def host_objects():
    from Valtren.Tubrix.Core import Model

    return {"a class": Model, "an instance": Model(), "the application": core._Application_}


@pytest.mark.parametrize("which", ["a class", "an instance", "the application"])
@pytest.mark.parametrize("indent", [True, False])
def test_inspect_class_returns_the_hosts_description(setup_all, host, which, indent):
    from Valtren.SDK import ValtrenClassInspector

    target = host_objects()[which]
    host.clear()
    expected = ValtrenClassInspector.ExportObjectToJson(target, indent)
    direct_call = host.log()
    host.clear()

    description = setup_all.inspectClass(target, indent)
    assert type(description) is str and description == expected
    assert host.log() == direct_call


def test_indent_is_passed_unconverted(setup_all):
    from Valtren.SDK import ValtrenClassInspector

    # The host's parameter takes a bool only: an int reaching it shows nothing converted it.
    with pytest.raises(TypeError) as direct:
        ValtrenClassInspector.ExportObjectToJson(core._Application_, 1)
    with pytest.raises(TypeError) as through_module:
        setup_all.inspectClass(core._Application_, 1)
    assert type(through_module.value) is type(direct.value)


def test_inspect_class_errors_propagate(setup_all):
    import System

    with pytest.raises(System.ArgumentNullException):
        setup_all.inspectClass(None, False)


HOST_CLASSES = {
    "an application class": ("ValtrenApplication", ("Valtren.SDK", "Valtren.SDK")),
    "a model class": ("Model", ("Valtren.Tubrix.Core", "Valtren.Tubrix.Core")),
    "a project class": ("ProjectViewModel", ("Valtren.Tubrix.Project", "Valtren.Tubrix.Project")),
    "a solver class": ("DurvanSolver", ("Valtren.Durvan.Core", "Valtren.Durvan.Core")),
}


@pytest.mark.parametrize("class_name, expected", HOST_CLASSES.values(), ids=HOST_CLASSES.keys())
def test_find_namespace_and_assembly(setup_all, host, class_name, expected):
    from Valtren.SDK import ValtrenClassInspector

    found = ValtrenClassInspector.FindNamespaceAndAssemblyFromClassName(str(EXTENSIONS), class_name)
    assert (found.Item1, found.Item2) == expected
    host.clear()

    result = setup_all.findNameSpaceAndAssembly(class_name)
    assert type(result) is tuple and result == expected
    assert host.log() == [f"ValtrenClassInspector.FindNamespaceAndAssemblyFromClassName|{EXTENSIONS}|{class_name}"]


@pytest.mark.parametrize("class_name", ["NoSuchClass", "model", ""])
def test_unknown_class_gives_a_pair_of_none(setup_all, class_name):
    result = setup_all.findNameSpaceAndAssembly(class_name)
    assert type(result) is tuple and result == (None, None)
    assert result


def test_the_assembly_directory_is_read_at_each_call(setup_all, host, tmp_path):
    shutil.copy(EXTENSIONS / "Valtren.Helper.dll", tmp_path / "Valtren.Helper.dll")
    core._dllPath_ = str(tmp_path)
    host.clear()

    assert setup_all.findNameSpaceAndAssembly("HelperInfo") == ("Valtren.Helper", "Valtren.Helper")
    assert setup_all.findNameSpaceAndAssembly("Model") == (None, None)
    assert host.log() == [
        f"ValtrenClassInspector.FindNamespaceAndAssemblyFromClassName|{tmp_path}|HelperInfo",
        f"ValtrenClassInspector.FindNamespaceAndAssemblyFromClassName|{tmp_path}|Model",
    ]


def test_find_errors_propagate(setup_all, tmp_path):
    import System

    core._dllPath_ = str(tmp_path / "missing")
    with pytest.raises(System.IO.DirectoryNotFoundException):
        setup_all.findNameSpaceAndAssembly("Model")
