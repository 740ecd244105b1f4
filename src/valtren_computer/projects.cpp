// Projects and studies: project folders, projects with a first study, and the studies
// of a project, each call working on a fresh project view model of the host.
#include "valtren_core.hpp"

namespace valtren {

namespace {

// Deletes the directory tree at `directory`, leaving the working directory at its parent.
// The path is made absolute before the working directory moves, so that a relative path
// or one ending with a separator still names the directory the caller meant, and no other.
py::object remove_directory_tree(const Call& m, const py::object& directory) {
    m.guard();
    if (!m.path_exists(directory) || !truthy(m.os_path("isdir")(directory))) return py::none();
    swallow_exceptions([&] {
        py::object target = m.os_path("abspath")(directory);
        py::object parentDirectory = m.os_path("dirname")(target);
        m.global("os").attr("chdir")(parentDirectory);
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
