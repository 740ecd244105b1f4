"""Reading the solver paths and the data and project directories out of parsed settings."""

from collections.abc import Mapping

import pytest

RORUZ_SETTING = "WINDOWS SOLVER PATH 2025"
DURVAN_SETTING = "SOLVER PATH"


def family(name, *sub_families):
    return {"Name": name, "SubFamilies": list(sub_families)}


def sub_family(name, *settings):
    return {"Name": name, "Settings": list(settings)}


def setting(name, value):
    return {"Name": name, "Value": value}


def roruz(value):
    return family("RORUZ", sub_family("PATH", setting(RORUZ_SETTING, value)))


def durvan(value):
    return family("DURVAN", sub_family("PATH", setting(DURVAN_SETTING, value)))


SOLVER_CASES = {
    "no families": ([], (None, None)),
    "both set": ([roruz("/r"), durvan("/d")], ("/r", "/d")),
    "durvan before roruz": ([durvan("/d"), roruz("/r")], ("/r", "/d")),
    "empty roruz value": ([roruz(""), durvan("/d")], (None, "/d")),
    "empty durvan value": ([roruz("/r"), durvan("")], ("/r", None)),
    "only roruz": ([roruz("/r")], ("/r", None)),
    "setting names of the other solver": (
        [
            family("RORUZ", sub_family("PATH", setting(DURVAN_SETTING, "/wrong-r"))),
            family("DURVAN", sub_family("PATH", setting(RORUZ_SETTING, "/wrong-d"))),
        ],
        (None, None),
    ),
    "family names in another case": (
        [
            family("Roruz", sub_family("PATH", setting(RORUZ_SETTING, "/r"))),
            family("Durvan", sub_family("PATH", setting(DURVAN_SETTING, "/d"))),
        ],
        (None, None),
    ),
    "names are not trimmed": (
        [
            family("RORUZ ", sub_family("PATH", setting(RORUZ_SETTING, "/r"))),
            family("DURVAN", sub_family("Path", setting(DURVAN_SETTING, "/d"))),
        ],
        (None, None),
    ),
    "later family wins": ([roruz("/r1"), durvan("/d1"), roruz("/r2"), durvan("/d2")], ("/r2", "/d2")),
    "later setting in one sub-family wins": (
        [
            family("RORUZ", sub_family("PATH", setting(RORUZ_SETTING, "/r1"), setting(RORUZ_SETTING, "/r2"))),
            family(
                "DURVAN",
                sub_family("PATH", setting(DURVAN_SETTING, "/d1")),
                sub_family("PATH", setting(DURVAN_SETTING, "/d2")),
            ),
        ],
        ("/r2", "/d2"),
    ),
    "a later empty value wins and counts as not set": ([roruz("/r"), roruz("")], (None, None)),
    "other families need no sub-families": (
        [{"Name": "TUBRIX"}, roruz("/r"), {"Name": "OTHER"}, durvan("/d")],
        ("/r", "/d"),
    ),
    "unmatched sub-families need no settings": (
        [family("RORUZ", {"Name": "OUTPUT"}, sub_family("PATH", setting(RORUZ_SETTING, "/r")))],
        ("/r", None),
    ),
    "unmatched settings need no value": (
        [family("DURVAN", sub_family("PATH", {"Name": "MAX FIELD LENGTH"}, setting(DURVAN_SETTING, "/d")))],
        (None, "/d"),
    ),
    "sub-families of other families are not read": ([family("TUBRIX", {"Settings": []}, 7)], (None, None)),
    "non-text values are returned as found": ([roruz(0), durvan(None)], (0, None)),
}


@pytest.mark.parametrize("families, expected", SOLVER_CASES.values(), ids=SOLVER_CASES.keys())
def test_solver_paths(vc, families, expected):
    result = vc.FindSolverPaths({"Families": families})
    assert type(result) is tuple
    assert result == expected


MISSING_MEMBER_CASES = {
    "no families": ({}, "Families"),
    "a family without a name": ({"Families": [roruz("/r"), {"SubFamilies": []}]}, "Name"),
    "roruz without sub-families": ({"Families": [{"Name": "RORUZ"}]}, "SubFamilies"),
    "durvan without sub-families": ({"Families": [roruz("/r"), {"Name": "DURVAN"}]}, "SubFamilies"),
    "a sub-family without a name": ({"Families": [family("DURVAN", {"Settings": []})]}, "Name"),
    "the path sub-family without settings": ({"Families": [family("RORUZ", {"Name": "PATH"})]}, "Settings"),
    "a setting without a name": ({"Families": [family("RORUZ", sub_family("PATH", {"Value": "/r"}))]}, "Name"),
    "the matching setting without a value": (
        {"Families": [family("DURVAN", sub_family("PATH", {"Name": DURVAN_SETTING}))]},
        "Value",
    ),
}


@pytest.mark.parametrize("settings, member", MISSING_MEMBER_CASES.values(), ids=MISSING_MEMBER_CASES.keys())
def test_missing_member_raises_key_error_naming_it(vc, settings, member):
    with pytest.raises(KeyError) as raised:
        vc.FindSolverPaths(settings)
    assert raised.value.args == (member,)


def test_families_of_the_wrong_shape_raise_type_error(vc):
    with pytest.raises(TypeError):
        vc.FindSolverPaths({"Families": 5})


class Emptier:
    """A key that shares "Name"'s hash, so a lookup of "Name" compares with it: the
    comparison empties `walked`, which held the only reference to the dict being read,
    and makes new dicts where a freed one would be reused."""

    def __init__(self, walked):
        self.walked = walked
        self.made = []

    def __hash__(self):
        return hash("Name")

    def __eq__(self, other):
        self.walked.clear()
        self.made.extend({} for _ in range(8))
        return False


@pytest.mark.parametrize("level", ["family", "sub-family", "setting"])
def test_a_list_emptied_while_its_member_is_read(vc, level):
    families, sub_families, settings = [], [], []
    emptied = {"family": families, "sub-family": sub_families, "setting": settings}[level]

    def member_of(walked, node):
        return {Emptier(walked): 0, **node} if walked is emptied else node

    settings.append(member_of(settings, setting(RORUZ_SETTING, "/r")))
    sub_families.append(member_of(sub_families, {"Name": "PATH", "Settings": settings}))
    families.append(member_of(families, {"Name": "RORUZ", "SubFamilies": sub_families}))

    # As a Python loop over the list would: the member being read is read to its end.
    assert vc.FindSolverPaths({"Families": families}) == ("/r", None)
    assert emptied == []


class Recording(Mapping):
    """A read-only mapping that notes every member read, so the walk can be followed."""

    def __init__(self, label, reads, **members):
        self._label, self._reads, self._members = label, reads, members

    def __getitem__(self, key):
        self._reads.append(f"{self._label}.{key}")
        return self._members[key]

    def __iter__(self):
        return iter(self._members)

    def __len__(self):
        return len(self._members)


def test_any_mapping_and_iterable_serve_and_only_needed_members_are_read(vc):
    reads = []

    def node(label, **members):
        return Recording(label, reads, **members)

    settings = node(
        "top",
        Families=(
            node(
                "roruz",
                Name="RORUZ",
                SubFamilies=(
                    node("output", Name="OUTPUT", Settings=()),
                    node(
                        "path",
                        Name="PATH",
                        Settings=(node("other", Name="X", Value="-"), node("r", Name=RORUZ_SETTING, Value="/r")),
                    ),
                ),
            ),
            node("tubrix", Name="TUBRIX", SubFamilies=()),
            node(
                "durvan",
                Name="DURVAN",
                SubFamilies=(node("dpath", Name="PATH", Settings=(node("d", Name=DURVAN_SETTING, Value="/d"),)),),
            ),
        ),
    )

    assert vc.FindSolverPaths(settings) == ("/r", "/d")
    roruz_pass = [
        "top.Families",
        "roruz.Name", "roruz.SubFamilies", "output.Name", "path.Name", "path.Settings", "other.Name", "r.Name", "r.Value",
        "tubrix.Name",
        "durvan.Name",
    ]  # fmt: skip
    durvan_pass = [
        "top.Families",
        "roruz.Name",
        "tubrix.Name",
        "durvan.Name", "durvan.SubFamilies", "dpath.Name", "dpath.Settings", "d.Name", "d.Value",
    ]  # fmt: skip
    assert reads == roruz_pass + durvan_pass


DATA_CASES = {
    "directories": (
        {"CurrentDatasDirectory": "/data", "CurrentProjectsDirectory": "/projects", "Other": 1},
        ("/data", "/projects"),
    ),
    "empty texts are kept": ({"CurrentDatasDirectory": "", "CurrentProjectsDirectory": ""}, ("", "")),
    "non-text values are kept": ({"CurrentDatasDirectory": None, "CurrentProjectsDirectory": 5}, (None, 5)),
}


@pytest.mark.parametrize("data_sources, expected", DATA_CASES.values(), ids=DATA_CASES.keys())
def test_data_and_project_paths(vc, data_sources, expected):
    result = vc.FindDataProjectPaths(data_sources)
    assert type(result) is tuple
    assert result == expected


def test_data_and_project_values_are_the_objects_found(vc):
    data, projects = ["a"], {"b": 1}
    result = vc.FindDataProjectPaths({"CurrentDatasDirectory": data, "CurrentProjectsDirectory": projects})
    assert result[0] is data and result[1] is projects


@pytest.mark.parametrize(
    "data_sources, member",
    [
        ({}, "CurrentDatasDirectory"),
        ({"CurrentProjectsDirectory": "/p"}, "CurrentDatasDirectory"),
        ({"CurrentDatasDirectory": "/d"}, "CurrentProjectsDirectory"),
    ],
    ids=["neither", "no data directory", "no projects directory"],
)
def test_data_sources_missing_member(vc, data_sources, member):
    with pytest.raises(KeyError) as raised:
        vc.FindDataProjectPaths(data_sources)
    assert raised.value.args == (member,)
