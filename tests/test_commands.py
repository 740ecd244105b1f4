"""Custom commands: built for a model, run by the host's command controller on its
current model, never saved or reloaded by the host."""

import pytest

import valtren_computer.valtren_core as core


def controller_model():
    return core._commandController_.model


@pytest.fixture
def saved(setup_all, tmp_path):
    """A piping model saved to disk, so a host that saved or reloaded it could."""
    path = tmp_path / "pipe.kelm"
    kelm = setup_all.createPipingKelm()
    setup_all.saveKelm(kelm, str(path))
    return kelm, path


@pytest.mark.parametrize("by_keyword", [False, True])
def test_create_command(vc, setup_all, host, by_keyword):
    from Valtren.Tubrix.Core import CustomCommand

    kelm = vc.createStructureKelm()
    host.clear()
    if by_keyword:
        command = vc.createCommand(kelm=kelm, commandName="AddLayer")
    else:
        command = vc.createCommand("AddLayer", kelm)
    assert isinstance(command, CustomCommand)
    # The host takes the model first and the name second.
    assert host.log() == ["CustomCommand.ctor|Model(Framrix)|AddLayer"]
    assert command.Name == "AddLayer"
    assert command.Model == kelm
    assert controller_model() == kelm


def test_command_flags_are_off_whatever_host_defaults(vc, setup_all):
    from Valtren.Tubrix.Core import CustomCommand

    kelm = vc.createPipingKelm()
    default = CustomCommand(kelm, "Tag")
    assert (default.NeedToSaveModelAfterCommand, default.NeedToReloadModelAfterCommand) == (True, True)
    command = vc.createCommand("Tag", kelm)
    assert (command.NeedToSaveModelAfterCommand, command.NeedToReloadModelAfterCommand) == (False, False)


def test_execute_runs_on_model_and_returns_none(vc, saved, host):
    kelm, _ = saved
    command = vc.createCommand("AddLayer", kelm)
    host.clear()
    assert vc.executeCommand(command) is None
    assert host.log() == ["CommandController.AddCommand|CustomCommand(AddLayer)|False|False"]
    assert [layer.Name for layer in kelm.Layers] == ["0", "Layer2"]


def test_execute_does_not_save(vc, saved, host):
    kelm, path = saved
    on_disk = path.read_bytes()
    host.clear()
    vc.executeCommand(vc.createCommand("Tag:changed", kelm))
    assert list(kelm.Notes) == ["changed"]
    assert path.read_bytes() == on_disk
    assert host.log("Model.SaveToFile") == host.log("Model.LoadFromFile") == []
    vc.saveKelm(kelm, str(path))
    assert path.read_text(encoding="utf-8").endswith("note=changed\n")


def test_controller_keeps_last_created_model(vc, setup_all):
    first = vc.createPipingKelm()
    second = vc.createPipingKelm()
    early = vc.createCommand("Tag:early", first)
    vc.createCommand("Tag:late", second)
    assert controller_model() == second
    # The command runs where the controller points, not on the model it was built with.
    vc.executeCommand(early)
    assert list(first.Notes) == []
    assert list(second.Notes) == ["early"]
    assert controller_model() == second


def test_failed_constructor_still_changes_controller_model(vc, setup_all, host):
    from System import InvalidOperationException

    before = vc.createPipingKelm()
    vc.createCommand("Tag", before)
    kelm = vc.createStructureKelm()
    host.knobs.ThrowIn = "CustomCommand.ctor"
    with pytest.raises(InvalidOperationException):
        vc.createCommand("Tag", kelm)
    assert controller_model() == kelm


@pytest.mark.parametrize(
    "name, error, text",
    [("NoSuchCommand", "ArgumentException", "NoSuchCommand"), ("Fail", "InvalidOperationException", "Fail")],
)
def test_host_command_errors_surface_at_execute(vc, setup_all, name, error, text):
    import System

    kelm = vc.createPipingKelm()
    command = vc.createCommand(name, kelm)
    with pytest.raises(getattr(System, error), match=text):
        vc.executeCommand(command)
