"""Kelm models: loading, saving with the solver input file, finding and creating them."""

import os

import pytest
from helpers import DATA_SOURCES, INSTALLATION, MODEL_HEADER, SETTINGS, write_model

import valtren_computer.valtren_core as core


def layer_names(kelm):
    return [layer.Name for layer in kelm.Layers]


# --- loadKelm -----------------------------------------------------------------------


def test_load_model(vc, setup_all, tmp_path, host):
    path = write_model(tmp_path / "frame.kelm", edition="Framrix", layers=("0", "beams"), notes=("checked",))
    host.clear()
    kelm = vc.loadKelm(str(path))
    from Valtren.Tubrix.Core import Model, StructureCode

    assert isinstance(kelm, Model)
    assert kelm.EditionName == "Framrix"
    assert isinstance(kelm.CalculationCode, StructureCode)
    assert layer_names(kelm) == ["0", "beams"]
    assert list(kelm.Notes) == ["checked"]
    # Built empty, then filled by the host from the file.
    assert host.log() == ["Model.ctor", "Model.LoadFromFile|" + str(path)]


def test_load_missing_file_returns_none_without_host(vc, setup_all, tmp_path, host, capsys):
    host.clear()
    assert vc.loadKelm(str(tmp_path / "absent.kelm")) is None
    assert host.log() == []
    assert capsys.readouterr().out == ""


def test_load_missing_file_loads_no_assembly(python, tmp_path):
    write_model(tmp_path / "pipe.kelm")
    result = python(
        f"""
        import valtren_computer as cc
        import valtren_computer.valtren_core as core
        core._settingsPath_ = {str(SETTINGS)!r}
        core._dataSourcesPath_ = {str(DATA_SOURCES)!r}
        cc.setup_valtren_computer({str(INSTALLATION)!r}, cc.ValtrenModule.All)
        before = list(core._dlls_)
        print("missing:", cc.loadKelm({str(tmp_path / "absent.kelm")!r}))
        print("unchanged:", core._dlls_ == before)
        print("model:", cc.loadKelm({str(tmp_path / "pipe.kelm")!r}))
        print("added:", [name for name in core._dlls_ if name not in before])
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    tail = lines[lines.index("missing: None") :]
    assert tail == [
        "missing: None",
        "unchanged: True",
        "Valtren.Helper.dll loaded",
        "model: Model(Tubrix)",
        "added: ['Valtren.Helper.dll']",
    ]


@pytest.mark.parametrize(
    "contents",
    ["", "not a model\n", MODEL_HEADER + "edition=Tubrix\nno separator\n", MODEL_HEADER + "colour=red\n"],
    ids=["empty", "bad-header", "bad-line", "unknown-key"],
)
def test_load_unreadable_file_returns_none_silently(vc, setup_all, tmp_path, host, capsys, contents):
    path = tmp_path / "broken.kelm"
    path.write_text(contents, encoding="utf-8")
    capsys.readouterr()
    assert vc.loadKelm(str(path)) is None
    assert capsys.readouterr() == ("", "")
    assert host.log("Model.LoadFromFile|") == ["Model.LoadFromFile|" + str(path)]


def test_load_directory_is_left_to_the_host(vc, setup_all, tmp_path, host):
    directory = tmp_path / "looks.kelm"
    directory.mkdir()
    assert vc.loadKelm(str(directory)) is None
    assert host.log("Model.LoadFromFile|") == ["Model.LoadFromFile|" + str(directory)]


# --- saveKelm -----------------------------------------------------------------------


def test_save_none_does_nothing(vc, setup_all, tmp_path, host):
    host.clear()
    assert vc.saveKelm(None, str(tmp_path / "pipe.kelm")) is None
    assert os.listdir(tmp_path) == []
    assert host.log() == []


@pytest.mark.parametrize("own_input", [False, True])
def test_save_writes_model_and_input_file_side_by_side(vc, setup_all, tmp_path, host, own_input):
    if own_input:
        (tmp_path / "pipe.fre").write_text("previous\n")
    kelm = vc.createPipingKelm()
    kelm.Notes.Add("saved")
    host.clear()
    assert vc.saveKelm(kelm, str(tmp_path / "pipe.kelm")) is None
    written = "pipe.fre" if own_input else "conception.fre"
    assert sorted(os.listdir(tmp_path)) == sorted(["pipe.kelm", written])
    assert (tmp_path / "pipe.kelm").read_text(encoding="utf-8") == (
        MODEL_HEADER + "edition=Tubrix\nlayer=0\nnote=saved\n"
    )
    fre = (tmp_path / written).read_text(encoding="utf-8")
    assert f"arg|1|path|System.String|{tmp_path / written}\n" in fre
    assert fre.endswith("model|edition|Tubrix\nmodel|layer|0\nmodel|note|saved\n")
    log = host.log()
    assert log[0] == "Model.SaveToFile|" + str(tmp_path / "pipe.kelm")
    assert log[-1].startswith("Model.WriteFreFile|" + str(tmp_path / written) + "|")


def test_save_reaches_input_writer_through_module_name(vc, setup_all, tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(core, "writeFreFile", lambda kelm, name: calls.append((kelm, name)))
    kelm = vc.createPipingKelm()
    vc.saveKelm(kelm, str(tmp_path / "pipe.kelm"))
    assert calls == [(kelm, str(tmp_path / "pipe.kelm"))]
    assert os.listdir(tmp_path) == ["pipe.kelm"]


def test_failed_model_save_leaves_input_file(vc, setup_all, tmp_path, host):
    from System import InvalidOperationException

    (tmp_path / "pipe.fre").write_text("previous\n")
    kelm = vc.createPipingKelm()
    host.knobs.ThrowIn = "Model.SaveToFile"
    with pytest.raises(InvalidOperationException):
        vc.saveKelm(kelm, str(tmp_path / "pipe.kelm"))
    assert os.listdir(tmp_path) == ["pipe.fre"]
    assert (tmp_path / "pipe.fre").read_text() == "previous\n"
    assert host.log("Model.WriteFreFile") == []
    assert host.log("DVLibrary.Initialize") == []


def test_failed_input_file_comes_after_model_save(vc, setup_all, tmp_path, host):
    from System import InvalidOperationException

    kelm = vc.createPipingKelm()
    host.knobs.ThrowIn = "Model.WriteFreFile"
    with pytest.raises(InvalidOperationException):
        vc.saveKelm(kelm, str(tmp_path / "pipe.kelm"))
    assert os.listdir(tmp_path) == ["pipe.kelm"]
    host.knobs.ThrowIn = None
    assert vc.loadKelm(str(tmp_path / "pipe.kelm")).EditionName == "Tubrix"


# --- getKelm ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "order, found",
    [
        (["b.KELM", "a.kelm"], "b.KELM"),
        (["a.kelm", "b.KELM"], "a.kelm"),
        (["notes.txt", "pipe.fre", "Z.Kelm", "a.kelm"], "Z.Kelm"),
    ],
)
def test_get_kelm_follows_listing_order(vc, setup_all, tmp_path, listing, order, found):
    for name in order:
        (tmp_path / name).write_text("")
    listing(tmp_path, order)
    assert vc.getKelm(str(tmp_path)) == os.path.join(str(tmp_path), found)


def test_get_kelm_skips_directories(vc, setup_all, tmp_path, listing):
    (tmp_path / "old.kelm").mkdir()
    (tmp_path / "pipe.kelm").write_text("")
    listing(tmp_path, ["old.kelm", "pipe.kelm"])
    assert vc.getKelm(str(tmp_path)) == os.path.join(str(tmp_path), "pipe.kelm")


@pytest.mark.parametrize("names", [[], ["pipe.fre", "pipe.kelm.bak", "kelm", "pipekelm"]])
def test_get_kelm_without_model_file(vc, setup_all, tmp_path, names):
    for name in names:
        (tmp_path / name).write_text("")
    assert vc.getKelm(str(tmp_path)) == ""


def test_get_kelm_missing_directory_raises_listing_error(vc, setup_all, tmp_path):
    with pytest.raises(FileNotFoundError):
        vc.getKelm(str(tmp_path / "absent"))


# --- creation -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "create, edition, code",
    [("createPipingKelm", "Tubrix", "PipingCode"), ("createStructureKelm", "Framrix", "StructureCode")],
)
def test_new_model_has_one_layer_zero(vc, setup_all, host, create, edition, code):
    import Valtren.Tubrix.Core as tubrix

    host.clear()
    kelm = getattr(vc, create)()
    assert isinstance(kelm, tubrix.Model)
    assert kelm.EditionName == edition
    assert isinstance(kelm.CalculationCode, getattr(tubrix, code))
    assert layer_names(kelm) == ["0"]
    assert list(kelm.Notes) == []
    assert host.log() == [f"Model.ctor|{edition}", "Layer.ctor|0", "LayerCollection.Add|0"]


@pytest.mark.parametrize("edition", ["Tubrix", "Framrix"])
def test_create_kelm_passes_edition_to_host(vc, setup_all, host, edition):
    from Valtren.SDK import ValtrenModule

    host.clear()
    kelm = vc.createKelm(getattr(ValtrenModule, edition))
    assert host.log("Model.ctor") == [f"Model.ctor|{edition}"]
    assert layer_names(kelm) == ["0"]


def test_edition_models_are_built_by_create_kelm(vc, setup_all, monkeypatch):
    from Valtren.SDK import ValtrenModule

    editions = []
    real = core.createKelm
    monkeypatch.setattr(core, "createKelm", lambda module: editions.append(module) or real(module))
    vc.createPipingKelm()
    vc.createStructureKelm()
    assert editions == [ValtrenModule.Tubrix, ValtrenModule.Framrix]
