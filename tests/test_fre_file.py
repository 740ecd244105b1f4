"""Writing a model's solver input file: where it goes, what is read from the settings,
and what the host is asked to write."""

import json
import os
from pathlib import Path

import pytest

import valtren_computer.valtren_core as core

LIBRARY_MESSAGE = "Invalid setup! Valtren.Durvan.lib not found!"

# Family, setting and the position of its converted value among the host's arguments.
FLAGS = [
    ("DURVAN", "GENERATE RESTRAINTS INLINE", 7),
    ("DURVAN", "GENERATE DLCS INLINE", 8),
    ("DURVAN", "GENERATE INDI INLINE", 9),
    ("TUBRIX", "USE IMPERIAL NOTATION", 6),
]

SETTINGS_READ = [
    "SettingsController.GetSettingValue|DURVAN|MAX FIELD LENGTH",
    "SettingsController.GetSettingValue|DURVAN|ROTATION UNITS",
    "SettingsController.GetSettingValue|DURVAN|GENERATE RESTRAINTS INLINE",
    "SettingsController.GetSettingValue|DURVAN|GENERATE DLCS INLINE",
    "SettingsController.GetSettingValue|DURVAN|GENERATE INDI INLINE",
    "SettingsController.GetSettingValue|TUBRIX|USE IMPERIAL NOTATION",
]


def fre_arguments(path):
    """The host's arguments as its stand-in wrote them back: position -> (.NET type, value)."""
    lines = Path(path).read_text(encoding="utf-8").splitlines()
    assert lines[0] == "VALTREN-STANDIN-FRE 1"
    args = {}
    for line in lines[1:]:
        if line.startswith("arg|"):
            _, position, _name, kind, value = line.split("|", 4)
            args[int(position)] = (kind, value)
    return args


@pytest.fixture
def settings(settings_files, host):
    """Edits the host's settings: `settings(family, name, value)` on a private copy."""
    path = settings_files[0]
    host.knobs.SettingsFile = str(path)

    def change(family, name, value):
        document = json.loads(path.read_text(encoding="utf-8"))
        for fam in document["Families"]:
            if fam["Name"] != family:
                continue
            for sub in fam["SubFamilies"]:
                for setting in sub["Settings"]:
                    if setting["Name"] == name:
                        setting["Value"] = value
                        path.write_text(json.dumps(document), encoding="utf-8")
                        return
        raise KeyError((family, name))

    return change


@pytest.fixture
def kelm(setup_all):
    return setup_all.createPipingKelm()


@pytest.fixture
def study(tmp_path):
    directory = tmp_path / "study"
    directory.mkdir()
    return directory


def test_arguments_reach_the_host_in_order(vc, kelm, study, host):
    host.clear()
    assert vc.writeFreFile(kelm, str(study / "pipe.kelm")) is None
    target = str(study / "conception.fre")
    assert fre_arguments(target) == {
        1: ("System.String", target),
        2: ("null", "null"),
        3: ("System.Int32", "80"),
        4: ("System.Int32", "1"),
        5: ("System.Boolean", "False"),
        6: ("System.Boolean", "False"),
        7: ("System.Boolean", "True"),
        8: ("System.Boolean", "False"),
        9: ("System.Boolean", "True"),
        10: ("System.Boolean", "False"),
        11: ("null", "null"),
        12: ("null", "null"),
    }
    # The library is initialised first, then the options are read in their fixed order.
    assert host.log() == [
        "DVLibrary.Initialize|" + os.path.join(core._dllPath_, "Valtren.Durvan.lib"),
        "ValtrenApplication.GetSettingsController",
        *SETTINGS_READ,
        "Model.WriteFreFile|" + target + "|null|80|1|False|False|True|False|True|False|null|null",
    ]


def test_library_initialised_and_settings_read_on_every_call(vc, kelm, study, settings, host):
    from Valtren.Tubrix.Core import DVLibrary

    before = DVLibrary.InitializeCount
    model = str(study / "pipe.kelm")
    vc.writeFreFile(kelm, model)
    settings("DURVAN", "MAX FIELD LENGTH", "132")
    vc.writeFreFile(kelm, model)
    assert DVLibrary.InitializeCount == before + 2
    assert len(host.log("DVLibrary.Initialize|")) == 2
    assert host.log("SettingsController.GetSettingValue|") == SETTINGS_READ * 2
    assert fre_arguments(study / "conception.fre")[3] == ("System.Int32", "132")


@pytest.mark.parametrize(
    "name, present, written, absent",
    [
        ("pipe.kelm", ["pipe.fre"], "pipe.fre", ["conception.fre"]),
        ("pipe.kelm", ["conception.fre"], "conception.fre", ["pipe.fre"]),
        ("pipe.kelm", [], "conception.fre", ["pipe.fre"]),
        ("pipe.kelm", ["other.fre"], "conception.fre", ["pipe.fre"]),
        ("my.pipe.v2.kelm", ["my.pipe.v2.fre"], "my.pipe.v2.fre", ["conception.fre"]),
        ("my.pipe.v2.kelm", ["my.fre", "my.pipe.fre"], "conception.fre", ["my.pipe.v2.fre"]),
        ("PIPE.KELM", ["PIPE.fre"], "PIPE.fre", ["conception.fre"]),
    ],
)
def test_input_file_path(vc, kelm, study, name, present, written, absent):
    for existing in present:
        (study / existing).write_text("previous\n")
    vc.writeFreFile(kelm, str(study / name))
    assert fre_arguments(study / written)[1] == ("System.String", str(study / written))
    for other in absent:
        assert not (study / other).exists()
    for untouched in set(present) - {written}:
        assert (study / untouched).read_text() == "previous\n"


def test_previous_file_is_removed_not_overwritten(vc, kelm, study):
    # A second name for the old file's contents shows whether they were replaced in place.
    (study / "pipe.fre").write_text("previous\n")
    os.link(study / "pipe.fre", study / "keep")
    vc.writeFreFile(kelm, str(study / "pipe.kelm"))
    assert (study / "keep").read_text() == "previous\n"
    assert fre_arguments(study / "pipe.fre")[1] == ("System.String", str(study / "pipe.fre"))


def test_undeletable_previous_file_is_left_to_the_host(vc, kelm, study, host):
    (study / "pipe.fre").mkdir()
    from System import UnauthorizedAccessException

    with pytest.raises(UnauthorizedAccessException):
        vc.writeFreFile(kelm, str(study / "pipe.kelm"))
    assert host.log("Model.WriteFreFile|") == [
        "Model.WriteFreFile|" + str(study / "pipe.fre") + "|null|80|1|False|False|True|False|True|False|null|null"
    ]


@pytest.mark.parametrize("present, written", [([], "conception.fre"), (["pipe.fre"], "pipe.fre")])
def test_model_path_without_directory_is_relative_to_cwd(vc, kelm, study, present, written, monkeypatch):
    monkeypatch.chdir(study)
    for existing in present:
        (study / existing).write_text("previous\n")
    vc.writeFreFile(kelm, "pipe.kelm")
    assert fre_arguments(study / written)[1] == ("System.String", written)


@pytest.mark.parametrize(
    "value, option",
    [("Degrees", 1), ("Milliradians", 2), ("degrees", 0), ("MILLIRADIANS", 0), ("", 0), ("Radians", 0), (1, 0)],
)
def test_rotation_units(vc, kelm, study, settings, value, option):
    settings("DURVAN", "ROTATION UNITS", value)
    vc.writeFreFile(kelm, str(study / "pipe.kelm"))
    assert fre_arguments(study / "conception.fre")[4] == ("System.Int32", str(option))


@pytest.mark.parametrize("family, name, position", FLAGS)
@pytest.mark.parametrize("value, flag", [(2, False), ("1", True), (1, True), ("0", False), (0, False), (True, True)])
def test_flag_settings(vc, kelm, study, settings, family, name, position, value, flag):
    settings(family, name, value)
    vc.writeFreFile(kelm, str(study / "pipe.kelm"))
    args = fre_arguments(study / "conception.fre")
    assert args[position] == ("System.Boolean", str(flag))
    # The other flags keep the values of the stand-in's settings file.
    defaults = {6: False, 7: True, 8: False, 9: True}
    for other, default in defaults.items():
        if other != position:
            assert args[other] == ("System.Boolean", str(default))


@pytest.mark.parametrize("value, length", [("120", 120), (72, 72), (72.9, 72), (" 64 ", 64)])
def test_max_field_length(vc, kelm, study, settings, value, length):
    settings("DURVAN", "MAX FIELD LENGTH", value)
    vc.writeFreFile(kelm, str(study / "pipe.kelm"))
    assert fre_arguments(study / "conception.fre")[3] == ("System.Int32", str(length))


@pytest.mark.parametrize(
    "family, name, value, error",
    [
        ("DURVAN", "MAX FIELD LENGTH", "eighty", ValueError),
        ("DURVAN", "MAX FIELD LENGTH", None, TypeError),
        ("DURVAN", "GENERATE DLCS INLINE", "yes", ValueError),
        ("TUBRIX", "USE IMPERIAL NOTATION", None, TypeError),
    ],
)
def test_unconvertible_setting_keeps_previous_file(vc, kelm, study, settings, host, family, name, value, error):
    (study / "pipe.fre").write_text("previous\n")
    settings(family, name, value)
    with pytest.raises(error):
        vc.writeFreFile(kelm, str(study / "pipe.kelm"))
    assert (study / "pipe.fre").read_text() == "previous\n"
    assert not (study / "conception.fre").exists()
    assert host.log("Model.WriteFreFile") == []


@pytest.mark.parametrize("previous", ["pipe.fre", "conception.fre"])
def test_no_settings_controller_keeps_previous_file(vc, kelm, study, host, previous):
    (study / previous).write_text("previous\n")
    host.knobs.NoSettingsController = True
    host.clear()
    assert vc.writeFreFile(kelm, str(study / "pipe.kelm")) is None
    assert sorted(os.listdir(study)) == [previous]
    assert (study / previous).read_text() == "previous\n"
    assert host.log() == [
        "DVLibrary.Initialize|" + os.path.join(core._dllPath_, "Valtren.Durvan.lib"),
        "ValtrenApplication.GetSettingsController",
    ]


def test_missing_library_touches_nothing(vc, kelm, study, host, tmp_path):
    (study / "pipe.fre").write_text("previous\n")
    (study / "conception.fre").write_text("previous\n")
    elsewhere = tmp_path / "extensions"
    elsewhere.mkdir()
    core._dllPath_ = str(elsewhere)
    host.clear()
    with pytest.raises(EnvironmentError) as raised:
        vc.writeFreFile(kelm, str(study / "pipe.kelm"))
    assert type(raised.value) is OSError
    assert str(raised.value) == LIBRARY_MESSAGE
    assert (study / "pipe.fre").read_text() == "previous\n"
    assert (study / "conception.fre").read_text() == "previous\n"
    assert host.log() == []


def test_host_write_failure_propagates(vc, kelm, study, host):
    from System import InvalidOperationException

    host.knobs.ThrowIn = "Model.WriteFreFile"
    with pytest.raises(InvalidOperationException):
        vc.writeFreFile(kelm, str(study / "pipe.kelm"))


def _not_a_model(vc, kelm, path):
    vc.writeFreFile(object(), path)


def _none(vc, kelm, path):
    vc.writeFreFile(None, path)


def _host_raises(vc, kelm, path):
    vc.writeFreFile(kelm, path)


def _through_save(vc, kelm, path):
    vc.saveKelm(kelm, path)


# A write that fails must lose nothing: the previous input file is back in place, and no
# file moved aside for the write is left over.
@pytest.mark.parametrize("write", [_none, _not_a_model, _host_raises, _through_save])
@pytest.mark.parametrize("previous", ["pipe.fre", "conception.fre"])
def test_failed_write_keeps_the_previous_file(vc, kelm, study, host, write, previous):
    (study / previous).write_text("previous\n")
    host.knobs.ThrowIn = "Model.WriteFreFile"

    with pytest.raises(Exception):  # noqa: B017  (None, a non-model and the host each raise their own kind)
        write(vc, kelm, str(study / "pipe.kelm"))

    assert (study / previous).read_text() == "previous\n"
    assert sorted(os.listdir(study)) == sorted({previous} | ({"pipe.kelm"} if write is _through_save else set()))


def test_successful_write_leaves_only_the_new_file(vc, kelm, study):
    (study / "pipe.fre").write_text("previous\n")
    vc.writeFreFile(kelm, str(study / "pipe.kelm"))
    assert os.listdir(study) == ["pipe.fre"]
    assert (study / "pipe.fre").read_text() != "previous\n"
