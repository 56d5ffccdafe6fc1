// The main window: models and their placement, printers and profiles, slicing with its progress,
// and the plate operations on the left; the build plate in 3D in the middle; the layers on the
// right. Every operation shows when it runs and what went wrong in the line at the bottom.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Dialogs 1.3 as QD
import LumenVat.SlicerLink 1.0
import LumenVat.MeshWriter 1.0

ApplicationWindow {
    id: window
    width: 1280
    height: 800
    visible: true
    title: qsTr("LumenVat Desk")

    // Printers as the agent discovered them: {name, ip, port, profiles_array}.
    property var printers: []
    readonly property var printer: printerBox.currentIndex >= 0 && printerBox.currentIndex < printers.length
                                   ? printers[printerBox.currentIndex] : null
    readonly property var profiles: printer ? printer.profiles_array : []
    readonly property var profile: profileBox.currentIndex >= 0 && profileBox.currentIndex < profiles.length
                                   ? profiles[profileBox.currentIndex] : null
    // "idle", "slicing", "done" or "failed".
    property string sliceState: "idle"
    property string plate: ""
    property int plateLayers: 0
    property real sliceProgress: sliceState === "done" ? 1
        : sliceState === "slicing" && Number(netlib.layerCount) > 0
          ? Math.min(1, Number(netlib.layerID) / Number(netlib.layerCount)) : 0
    property string message: ""
    property bool messageIsError: false
    property string pendingExport: ""   // "nslice" or a format while a file dialog is open
    // The sliced plate's figures as Desk.plateSummary gives them (empty until known).
    property var summary: ({})
    // The models that do not fit the chosen printer: "name: why" each.
    readonly property var misfits: {
        var list = []
        for (var i = 0; i < models.count; ++i) {
            var m = models.get(i)
            if (m.fit !== "") list.push(qsTr("%1 reaches %2").arg(m.name).arg(m.fit))
        }
        return list
    }
    property int modelsRevision: 0   // bumped when a model's place or fit changes

    function say(text) { message = text; messageIsError = false }
    function fail(text) { message = text; messageIsError = true }

    // The model's box on the plate (mm): its own box scaled, then moved by its position.
    function placedBox(i) {
        var m = models.get(i), s = m.scalePercent / 100
        return [m.x + m.x0 * s, m.y + m.y0 * s, m.z0 * s, m.x + m.x1 * s, m.y + m.y1 * s, m.z1 * s]
    }
    function refreshFit(i) {
        models.setProperty(i, "fit", desk.fitText(placedBox(i)))
        modelsRevision++
    }
    // Changes a model's x, y or scalePercent, and what the printer makes of its new place.
    function setModel(i, property, value) {
        if (i < 0 || i >= models.count) return
        models.setProperty(i, property, value)
        refreshFit(i)
    }
    function refreshFits() { for (var i = 0; i < models.count; ++i) refreshFit(i) }
    // An x where a model of box `b` stands right of every model on the plate, 5 mm apart.
    function freeX(b) {
        if (models.count === 0) return 0
        var right = -1e9
        for (var i = 0; i < models.count; ++i) right = Math.max(right, placedBox(i)[3])
        return right + 5 - b[0]
    }

    // Adds models (file URLs) to the plate, each beside the previous one.
    function openModels(urls) {
        for (var i = 0; i < urls.length; ++i) {
            var problem = desk.modelProblem(urls[i])
            var b = problem === "" ? desk.modelBox(urls[i]) : []
            if (problem === "" && b.length !== 6) problem = qsTr("%1: not a model this program can read").arg(decodeURIComponent(urls[i].toString().replace(/^.*\//, "")))
            if (problem !== "") {
                fail(qsTr("Not opened: %1.").arg(problem))
                continue
            }
            models.append({ source: urls[i].toString(), name: decodeURIComponent(urls[i].toString().replace(/^.*\//, "")),
                            x: freeX(b), y: 0, scalePercent: 100, status: "loading",
                            x0: b[0], y0: b[1], z0: b[2], x1: b[3], y1: b[4], z1: b[5], fit: "" })
            refreshFit(models.count - 1)
            plateView.selected = models.count - 1
        }
    }
    // The fit check follows the chosen printer and profile.
    onProfileChanged: usePrinter()
    function usePrinter() {
        if (printer && profile && printer.ip !== "Not Discovered")
            desk.usePrinter(printer.ip, printer.port, Number(profile.ProfileID))
    }
    function discover() {
        say(qsTr("Looking for printers…"))
        netlib.agentDiscover()
    }
    // Writes the models as one STL file in the scene folder; false (and the error shown) when not.
    function writeScene() {
        if (models.count === 0) { fail(qsTr("Open a model first.")); return false }
        if (!exporter.exportStl(desk.sceneFolder, "scene", plateView.entities())) {
            fail(exporter.lastError !== "" ? exporter.lastError
                 : qsTr("The scene could not be written for slicing: check that the models load and that the temporary folder is writable."))
            return false
        }
        return true
    }
    function slice() {
        if (!printer || printer.ip === "Not Discovered") { fail(qsTr("Discover a printer first: the slice uses its settings.")); return }
        if (!profile) { fail(qsTr("Choose a profile.")); return }
        if (!writeScene()) return
        sliceState = "slicing"
        plate = ""
        plateLayers = 0
        layerViewer.features = []
        layerViewer.featuresState = ""
        summary = ({})
        netlib.lastError = ""
        say(misfits.length > 0 ? qsTr("Slicing… (what lies beyond the screen is cut off: %1)").arg(misfits.join("; "))
                               : qsTr("Slicing…"))
        netlib.agentSlice(desk.sceneFolder, "scene.stl", printer.ip, printer.port,
                          String(profile.ProfileID), jobName.text)
    }
    function needPlate() {
        if (sliceState !== "done") { fail(qsTr("Slice the scene first.")); return false }
        return true
    }
    function send() {
        if (!needPlate()) return
        netlib.lastError = ""
        say(qsTr("Sending to %1…").arg(printer.name))
        netlib.agentSliceSend(printer.ip, printer.port, String(profile.ProfileID), jobName.text, plate)
    }
    function download(url) {
        if (!needPlate()) return
        netlib.lastError = ""
        netlib.sliceDownloadFileUrl = url
        say(qsTr("Downloading the plate…"))
        netlib.agentSliceDownload(plate)
    }
    function exportNslice(url) {
        if (!profile || !writeScene()) { if (!profile) fail(qsTr("Choose a profile: its layer thickness is used.")); return }
        nsliceUrl = url
        netlib.lastError = ""
        say(qsTr("Exporting nslice…"))
        netlib.agentExportVectorFormat(String(profile.Depth), desk.sceneFolder, "scene.stl", url)
    }
    function convert(format, url) {
        if (!needPlate()) return
        netlib.lastError = ""
        say(qsTr("Converting to %1…").arg(format))
        netlib.agentExportIndustryFormat(format, url)
    }

    Connections {
        target: desk
        function onFeaturesFound(plate, features, problem) {
            if (plate !== window.plate) return
            layerViewer.features = features
            layerViewer.featuresState = problem === "" ? "found" : "failed"
            if (problem !== "") fail(qsTr("The island features could not be found: %1").arg(problem))
        }
        function onPlateSummary(plate, summary, problem) {
            if (plate !== window.plate) return
            window.summary = summary
            if (problem !== "") fail(qsTr("The plate's print time and resin could not be read: %1").arg(problem))
        }
        function onPrinterReady(address, widthMm, depthMm, problem) {
            if (problem !== "") {
                fail(qsTr("The printer's settings could not be read, so the fit of the models is not checked: %1").arg(problem))
                return
            }
            plateView.plateWidth = widthMm
            plateView.plateDepth = depthMm
            refreshFits()
        }
    }
    Netlib {
        id: netlib
        objectName: "netlib"
        onDiscoveryResultChanged: {
            window.printers = jsonArray
            printerBox.currentIndex = jsonArray.length > 0 ? 0 : -1
            if (jsonArray.length === 0 || jsonArray[0].ip === "Not Discovered")
                fail(qsTr("No printer found: is the agent running and the printer host on the network?"))
            else
                say(qsTr("%1 printer(s) found.").arg(jsonArray.length))
        }
        // Every failure's reason, as soon as it is known.
        onLastErrorChanged: if (lastError !== "") window.fail(lastError)
        onPathOfLayerImagesChanged: if (window.sliceState === "slicing") window.plate = path
        onSlicingDoneChanged: {
            if (window.sliceState !== "slicing") return
            if (slicingDone) {
                window.plateLayers = Number(layerCount)
                window.sliceState = "done"
                layerViewer.layerNumber = 1
                layerViewer.features = []
                layerViewer.featuresState = "finding"
                desk.findFeatures(window.plate)
                say(qsTr("Sliced: %1 layers.").arg(layerCount))
            } else {
                window.sliceState = "failed"
                fail(lastError !== "" ? lastError
                     : qsTr("Slicing failed: the agent could not slice the scene for this printer; its log (GET /log) says why."))
            }
        }
        // Each operation cleared lastError when it began: a reason now is this one's.
        onSliceSendInProgressChanged: if (!sliceSendInProgress) {
            if (lastError !== "") fail(lastError)
            else say(qsTr("The agent has sent the plate to %1; the printer host lists what it received.").arg(window.printer ? window.printer.name : ""))
        }
        onSliceDownloadInProgressChanged: {
            if (sliceDownloadInProgress) return
            if (lastError !== "") fail(lastError)
            else say(qsTr("Plate saved to %1.").arg(desk.localPath(sliceDownloadFileUrl)))
        }
        onExportVectorReplyChanged: {
            if (lastError !== "") fail(lastError)
            else say(qsTr("nslice file written to %1.").arg(desk.localPath(window.nsliceUrl)))
        }
        onExportIndustryFormatsInProgressChanged: {
            if (exportIndustryFormatsInProgress) return
            if (lastError !== "") fail(lastError)
            else if (exportIndustryFormatsReply === "Export was fine.")
                say(qsTr("Converted file written to %1.").arg(desk.localPath(exportIndustryFormatsPathUrl)))
            else fail(qsTr("The conversion failed: %1").arg(exportIndustryFormatsReply.replace("Export threw error.", "")))
        }
    }
    Exportlib { id: exporter }
    ListModel { id: models }

    property url nsliceUrl
    Component.onCompleted: {
        openModels(desk.initialModels)
        // An agent that is missing or could not start is known from the start.
        if (netlib.lastError !== "") fail(netlib.lastError)
    }

    QD.FileDialog {
        id: openDialog
        title: qsTr("Open models")
        selectMultiple: true
        nameFilters: [qsTr("Models (*.stl *.STL *.obj *.OBJ)")]
        onAccepted: openModels(fileUrls)
    }
    // Where a plate, nslice or converted file goes: a path to edit, with a folder chooser.
    Dialog {
        id: saveAs
        objectName: "saveAsDialog"
        modal: true
        anchors.centerIn: parent
        width: Math.min(560, window.width - 40)
        standardButtons: Dialog.Save | Dialog.Cancel
        ColumnLayout {
            anchors.fill: parent
            Label { text: qsTr("Folder and file name:") }
            RowLayout {
                Layout.fillWidth: true
                TextField { id: savePath; objectName: "savePath"; Layout.fillWidth: true; selectByMouse: true }
                Button { text: qsTr("Folder…"); onClicked: folderDialog.open() }
            }
        }
        onAccepted: {
            var path = savePath.text.trim()
            if (path === "" || path.endsWith("/")) { fail(qsTr("Give the file a name.")); return }
            var url = desk.fileUrl(path)
            if (window.pendingExport === "plate") download(url)
            else if (window.pendingExport === "nslice") exportNslice(url)
            else convert(window.pendingExport, url)
        }
    }
    QD.FileDialog {
        id: folderDialog
        title: qsTr("Choose the folder")
        selectFolder: true
        onAccepted: savePath.text = desk.localPath(fileUrl) + "/" + savePath.text.replace(/^.*\//, "")
    }
    function askWhere(what, title) {
        pendingExport = what
        saveAs.title = title
        var base = jobName.text.trim() !== "" ? jobName.text.trim().replace(/[\/]/g, "-") : "plate"
        savePath.text = desk.homeFolder + "/" + base + "." + (what === "plate" ? "zip" : what)
        saveAs.open()
    }

    // How the last operation went, always in sight.
    footer: Label {
        id: messageLabel
        objectName: "message"
        padding: 8
        wrapMode: Text.Wrap
        color: window.messageIsError ? "#d03030" : palette.text
        text: window.message
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8

        ScrollView {
            Layout.preferredWidth: 320
            Layout.fillHeight: true
            clip: true
            ColumnLayout {
                width: 310
                spacing: 6

                Label { text: qsTr("Models"); font.bold: true }
                RowLayout {
                    Button { objectName: "openButton"; text: qsTr("Open…"); onClicked: openDialog.open() }
                    Button {
                        text: qsTr("Remove")
                        enabled: plateView.selected >= 0
                        onClicked: { models.remove(plateView.selected); plateView.selected = Math.min(plateView.selected, models.count - 1) }
                    }
                }
                ListView {
                    id: modelList
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(5, Math.max(1, count)) * 32
                    model: models
                    clip: true
                    delegate: ItemDelegate {
                        width: modelList.width
                        height: 32
                        highlighted: index === plateView.selected
                        text: model.name + (model.status === "error" ? qsTr(" (unreadable)") : "")
                        onClicked: plateView.selected = index
                    }
                }
                GridLayout {
                    columns: 2
                    enabled: plateView.selected >= 0
                    Label { text: qsTr("X (mm)") }
                    SpinBox {
                        id: xBox
                        objectName: "modelX"
                        from: -700; to: 700; editable: true
                        value: plateView.selected >= 0 && window.modelsRevision >= 0 ? Math.round(models.get(plateView.selected).x) : 0
                        onValueModified: setModel(plateView.selected, "x", value)
                    }
                    Label { text: qsTr("Y (mm)") }
                    SpinBox {
                        from: -500; to: 500; editable: true
                        value: plateView.selected >= 0 && window.modelsRevision >= 0 ? Math.round(models.get(plateView.selected).y) : 0
                        onValueModified: setModel(plateView.selected, "y", value)
                    }
                    Label { text: qsTr("Scale (%)") }
                    SpinBox {
                        objectName: "modelScale"
                        from: 1; to: 1000; stepSize: 5; editable: true
                        value: plateView.selected >= 0 && window.modelsRevision >= 0 ? models.get(plateView.selected).scalePercent : 100
                        onValueModified: setModel(plateView.selected, "scalePercent", value)
                    }
                }
                // The fit check of the placed models against the chosen printer, before slicing.
                Label {
                    objectName: "fitWarning"
                    Layout.fillWidth: true
                    visible: window.misfits.length > 0
                    wrapMode: Text.Wrap
                    color: "#d03030"
                    text: qsTr("Beyond the printer's screen or build height, cut off when sliced: %1. Move or scale to fit.")
                          .arg(window.misfits.join("; "))
                }

                Label { text: qsTr("Printer"); font.bold: true }
                RowLayout {
                    Button {
                        objectName: "discoverButton"
                        text: qsTr("Discover")
                        enabled: !netlib.discoveryInProgress
                        onClicked: discover()
                    }
                    BusyIndicator { running: netlib.discoveryInProgress; visible: running; implicitWidth: 32; implicitHeight: 32 }
                }
                ComboBox {
                    id: printerBox
                    objectName: "printerBox"
                    Layout.fillWidth: true
                    model: window.printers.map(function (p) { return p.name + "  " + p.ip + ":" + p.port })
                    onCurrentIndexChanged: profileBox.currentIndex = 0
                }
                ComboBox {
                    id: profileBox
                    objectName: "profileBox"
                    Layout.fillWidth: true
                    model: window.profiles.map(function (p) { return p.Title + "  (" + p.Depth + " µm)" })
                }

                Label { text: qsTr("Slice"); font.bold: true }
                TextField { id: jobName; objectName: "jobName"; Layout.fillWidth: true; text: "plate"; placeholderText: qsTr("Job name") }
                Button {
                    objectName: "sliceButton"
                    text: sliceState === "slicing" ? qsTr("Slicing…") : qsTr("Slice")
                    enabled: sliceState !== "slicing"
                    onClicked: slice()
                }
                ProgressBar {
                    id: progressBar
                    objectName: "sliceProgress"
                    Layout.fillWidth: true
                    value: window.sliceProgress
                }
                Label {
                    text: sliceState === "slicing" && netlib.layerID !== ""
                          ? qsTr("Layer %1 of %2").arg(netlib.layerID).arg(netlib.layerCount)
                          : Math.round(window.sliceProgress * 100) + " %"
                }
                // What the plate will take and where it may fail, once sliced.
                Label {
                    objectName: "plateSummary"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    visible: sliceState === "done" && window.summary.printTime !== undefined
                    text: visible ? qsTr("Print time %1 · resin %2 ml%3\nFaulty layers: %4\nLayers lit over the whole screen: %5")
                                    .arg(window.summary.printTime).arg(window.summary.resinMl.toFixed(1))
                                    .arg(window.summary.cost > 0 ? qsTr(" · cost %1").arg(window.summary.cost.toFixed(2)) : "")
                                    .arg(window.summary.faultyLayers).arg(window.summary.wholeScreenLayers)
                                  : ""
                    color: visible && (window.summary.faultyLayers !== "none" || window.summary.wholeScreenLayers !== "none")
                           ? "#d03030" : palette.text
                }

                Label { text: qsTr("Plate"); font.bold: true }
                RowLayout {
                    Button {
                        objectName: "sendButton"
                        text: netlib.sliceSendInProgress ? qsTr("Sending…") : qsTr("Send")
                        enabled: sliceState === "done" && !netlib.sliceSendInProgress
                        onClicked: send()
                    }
                    Button {
                        text: netlib.sliceDownloadInProgress ? qsTr("Downloading…") : qsTr("Download…")
                        enabled: sliceState === "done" && !netlib.sliceDownloadInProgress
                        onClicked: askWhere("plate", qsTr("Save the plate as"))
                    }
                }
                RowLayout {
                    Button {
                        text: netlib.exportVectorInProgress ? qsTr("Exporting…") : qsTr("Export nslice…")
                        enabled: models.count > 0 && !netlib.exportVectorInProgress
                        onClicked: askWhere("nslice", qsTr("Save the nslice file as"))
                    }
                }
                RowLayout {
                    ComboBox {
                        id: formatBox
                        model: ["ctb", "cbddlp", "photon", "pws", "pw0", "phz", "fdg", "lgs", "lgs30", "cws", "sl1", "zcodex", "uvj", "zip"]
                    }
                    Button {
                        text: netlib.exportIndustryFormatsInProgress ? qsTr("Converting…") : qsTr("Convert…")
                        enabled: sliceState === "done" && !netlib.exportIndustryFormatsInProgress
                        onClicked: askWhere(formatBox.currentText, qsTr("Save the %1 file as").arg(formatBox.currentText))
                    }
                }
            }
        }

        PlateView {
            id: plateView
            objectName: "plateView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 300
            models: models
            onPicked: selected = index
            onMoved: { models.setProperty(index, "x", x); setModel(index, "y", y) }
            onScaleStep: setModel(index, "scalePercent",
                                  Math.max(1, Math.min(1000, models.get(index).scalePercent + step)))
            onMeshStatus: {
                if (status === 2) models.setProperty(index, "status", "ready")      // Mesh.Ready
                else if (status === 3) {                                              // Mesh.Error
                    models.setProperty(index, "status", "error")
                    fail(qsTr("%1 could not be read as a model.").arg(models.get(index).name))
                }
            }
        }

        LayerViewer {
            id: layerViewer
            objectName: "layerViewer"
            Layout.fillWidth: false
            Layout.preferredWidth: 380
            Layout.maximumWidth: 380
            Layout.fillHeight: true
            plate: window.plate
            layerCount: window.plateLayers
        }
    }
}
