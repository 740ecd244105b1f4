// Projects and studies: project folders, projects with a first study, and the studies
// of a project, each call working on a fresh project view model of the host.
#include "valtren_core.hpp"

namespace valtren {

namespace {

[[noreturn]] void refuse_removal(const py::object& directory, const char* reason) {
    raise(PyExc_OSError, py::str("Refusing to delete '{}': {}.").format(directory, reason));
}

// The absolute, symlink-free path of the existing directory `directory`; raises OSError for
// one that must not be deleted.
py::object resolved_directory(const Call& m, const py::object& directory) {
    py::object os = m.global("os");
    py::object path = os.attr("fsdecode")(directory);
    // "link/" names the link's target for lstat, yet rmtree would then empty that target.
    py::object separators = os.attr("sep");
    if (truthy(os.attr("altsep"))) separators = concat(separators, os.attr("altsep"));
    py::object named = path.attr("rstrip")(separators);
    if (!truthy(named)) refuse_removal(directory, "it is the root of the file system");
    if (truthy(m.os_path("islink")(named)) || truthy(m.os_path("isjunction")(named))) {
        raise(PyExc_OSError, py::str("Cannot call rmtree on a symbolic link: '{}'").format(directory));
    }
    py::object target = m.os_path("realpath")(named);
    if (equals(m.os_path("dirname")(target), target)) refuse_removal(directory, "it is the root of the file system");
    py::object here = py::none();
    // A working directory that no longer exists is held by no directory.
    swallow_exceptions([&] { here = m.os_path("normcase")(m.os_path("realpath")(os.attr("getcwd")())); });
    if (!here.is_none()) {
        py::object compared = m.os_path("normcase")(target);
        if (equals(here, compared) || truthy(here.attr("startswith")(m.os_path("join")(compared, "")))) {
            refuse_removal(directory, "it holds the current working directory");
        }
    }
    return target;
}

// Deletes the directory that the OS names by `directory`, and nothing else, leaving the
// working directory at its parent. The path is resolved as the OS resolves it (a symbolic
// link, then "..", not "..", then the link), so "link/.." names the parent of the link's
// target. A final component that is a symbolic link is refused as shutil.rmtree refuses
// it, and so are the root and any directory holding the working directory.
py::object remove_directory_tree(const Call& m, const py::object& directory) {
    m.guard();
    if (!m.path_exists(directory) || !truthy(m.os_path("isdir")(directory))) return py::none();
    py::object target = resolved_directory(m, directory);
    swallow_exceptions([&] {
        m.global("os").attr("chdir")(m.os_path("dirname")(target));
        m.global("shutil").attr("rmtree")(target);
    });
    return py::none();
}

// The top-left corner of a 300 by 400 area centred on the screen.
py::object screen_position(const py::object& Point, const py::object& screenWidth, const py::object& screenheight) {
    py::object x = (screenWidth - py::int_(300)) / py::int_(2);
    py::object y = (screenheight - py::int_(400)) / py::int_(2);
    return Point(x, y);
}

// <projectDirectory>/<last component without extension>.project
py::object project_file(const Call& m, const py::object& projectDirectory) {
    py::object stem = m.stem(projectDirectory);
    return m.os_path("join")(projectDirectory, concat(stem, py::str(".project")));
}

py::object host_edition(const Call& m, const char* edition) {
    m.call("load_dll", "Valtren.SDK.dll");
    return m.import_from("Valtren.SDK", "ValtrenModule").attr(edition);
}

// A view model loaded from the project's file, or None when the project has no file.
py::object load_project(const Call& m, const py::object& projectDirectory) {
    py::object ProjectViewModel = m.import_from("Valtren.Tubrix.Project", "ProjectViewModel");
    py::object projectFilename = project_file(m, projectDirectory);
    if (!m.path_exists(projectFilename)) return py::none();
    m.check_host_text(projectFilename, "project file (from argument 'projectDirectory')");
    py::object projectViewModel = ProjectViewModel(py::none());
    projectViewModel.attr("LoadFromFile")(projectFilename);
    return projectViewModel;
}

}  // namespace

py::object addProjectFolder(const Call& m) {
    m.guard();
    py::object folder = m.os_path("join")(m.arg("directory"), m.arg("folderName"));
    if (m.path_exists(folder)) return py::str("");
    m.global("os").attr("makedirs")(folder);
    return folder;
}

py::object removeProjectFolder(const Call& m) {
    return remove_directory_tree(m, m.arg("folderDirectory"));
}

py::object addProject(const Call& m) {
    py::object projectDirectory = m.os_path("join")(m.arg("directory"), m.arg("projectName"));
    if (m.path_exists(projectDirectory)) return py::str("");
    // What Tubrix is given is checked before the directory is made.
    m.check_host_argument("directory");
    m.check_host_argument("projectName");
    m.check_host_argument("studyName");
    m.check_host_argument("module");
    m.global("os").attr("makedirs")(projectDirectory);
    m.call("load_dll", "Valtren.Tubrix.Project.dll");
    py::object ProjectViewModel = m.import_from("Valtren.Tubrix.Project", "ProjectViewModel");
    py::object Point = m.import_from("System.Windows", "Point");
    py::object projectViewModel = ProjectViewModel(py::none());
    py::object position = screen_position(Point, m.arg("screenWidth"), m.arg("screenheight"));
    projectViewModel.attr("CreateNewProject")(projectDirectory, position, "", m.arg("studyName"), m.arg("module"));
    return projectDirectory;
}

py::object addPipingProject(const Call& m) {
    m.guard("_validTubrix_");
    return m.call("addProject", m.arg("directory"), m.arg("projectName"), m.arg("studyName"), m.arg("screenWidth"),
                  m.arg("screenheight"), host_edition(m, "Tubrix"));
}

py::object addStructureProject(const Call& m) {
    m.guard("_validFramrix_");
    return m.call("addProject", m.arg("directory"), m.arg("projectName"), m.arg("studyName"), m.arg("screenWidth"),
                  m.arg("screenheight"), host_edition(m, "Framrix"));
}

py::object removeProject(const Call& m) {
    return remove_directory_tree(m, m.arg("projectDirectory"));
}

py::object addStudy(const Call& m) {
    const py::object& studyName = m.arg("studyName");
    m.call("load_dll", "Valtren.Tubrix.Project.dll");
    py::object ProjectViewModel = m.import_from("Valtren.Tubrix.Project", "ProjectViewModel");
    py::object Point = m.import_from("System.Windows", "Point");
    py::object projectFilename = project_file(m, m.arg("projectDirectory"));
    if (!m.path_exists(projectFilename)) return py::none();
    m.check_host_text(projectFilename, "project file (from argument 'projectDirectory')");
    m.check_host_argument("studyName");
    m.check_host_argument("module");
    py::object projectViewModel = ProjectViewModel(py::none());
    projectViewModel.attr("LoadFromFile")(projectFilename);
    if (!equals(projectViewModel.attr("GetStudy")(studyName), py::none())) return py::none();
    py::object position = screen_position(Point, m.arg("screenWidth"), m.arg("screenheight"));
    projectViewModel.attr("AddEmptyStudy")(position, m.arg("module"), studyName);
    return projectViewModel.attr("GetStudy")(studyName);
}

py::object addPipingStudy(const Call& m) {
    m.guard("_validTubrix_");
    return m.call("addStudy", m.arg("projectDirectory"), m.arg("studyName"), m.arg("screenWidth"),
                  m.arg("screenheight"), host_edition(m, "Tubrix"));
}

py::object addStructureStudy(const Call& m) {
    m.guard("_validFramrix_");
    return m.call("addStudy", m.arg("projectDirectory"), m.arg("studyName"), m.arg("screenWidth"),
                  m.arg("screenheight"), host_edition(m, "Framrix"));
}

py::object removeStudy(const Call& m) {
    const py::object& studyName = m.arg("studyName");
    m.guard();
    m.call("load_dll", "Valtren.Tubrix.Project.dll");
    m.check_host_argument("studyName");
    py::object projectViewModel = load_project(m, m.arg("projectDirectory"));
    if (equals(projectViewModel, py::none())) return py::none();
    if (not_equals(projectViewModel.attr("GetStudy")(studyName), py::none())) {
        projectViewModel.attr("SetCurrentStudy")(studyName);
        projectViewModel.attr("DeleteCurrentStudy")();
    }
    return py::none();
}

py::object duplicateStudy(const Call& m) {
    const py::object& studyName = m.arg("studyName");
    m.guard();
    m.call("load_dll", "Valtren.Helper.dll");
    m.call("load_dll", "Valtren.Tubrix.Project.dll");
    m.check_host_argument("studyName");
    m.check_host_argument("copyStudyName");
    py::object projectViewModel = load_project(m, m.arg("projectDirectory"));
    if (equals(projectViewModel, py::none())) return py::none();
    if (not_equals(projectViewModel.attr("GetStudy")(studyName), py::none())) {
        projectViewModel.attr("SetCurrentStudy")(studyName);
        projectViewModel.attr("DuplicateCurrentStudy")();
        py::object newStudyName = projectViewModel.attr("GetCurrentStudyName")();
        projectViewModel.attr("SetCurrentStudy")(newStudyName);
        projectViewModel.attr("RenameCurrentStudy")(m.arg("copyStudyName"));
    }
    return py::none();
}

}  // namespace valtren
