// A front end's use of Netlib in a few lines: discover the printer host, slice a model, watch
// the progress to slicingDone, send the plate, download it, then slice two models as one plate.
// The test calls agentDiscover() once the agent listens.
import QtQml 2.15
import LumenVat.SlicerLink 1.0

Netlib {
    // Set by the test.
    property url modelFolder
    property string hostPort
    property url downloadTo

    property string printerIp: ""
    property int profileCount: 0
    property string phase: "discover"
    property var stages: []
    property var progressSeen: []
    property bool refusedMismatchedLists: false
    // A binding on two properties, as a progress label has.
    property string progressText: layerID === "" ? "" : layerID + " / " + layerCount

    function enter(next) {
        stages = stages.concat([next])
        phase = next
    }

    onProgressTextChanged: if (progressText !== "") progressSeen = progressSeen.concat([progressText])

    onDiscoveryResultChanged: {
        for (var i = 0; i < jsonArray.length; ++i) {
            if (jsonArray[i].port === hostPort) {
                printerIp = jsonArray[i].ip
                profileCount = jsonArray[i].profiles_array.length
            }
        }
        refusedMismatchedLists = !mutliItemSlice(modelFolder, ["box.stl"], printerIp, hostPort,
                                                 ["1", "2"], "never")
        enter("slice")
        agentSlice(modelFolder, "box.stl", printerIp, hostPort, "1", "scene")
    }

    onSlicingDoneChanged: {
        if (!slicingDone) return
        if (phase === "slice") {
            enter("send")
            agentSliceSend(printerIp, hostPort, "1", "scene plate", pathOfLayerImages)
        } else if (phase === "multi") {
            enter("done")
        }
    }

    onSliceSendInProgressChanged: {
        if (sliceSendInProgress || phase !== "send") return
        enter("download")
        sliceDownloadFileUrl = downloadTo
        agentSliceDownload(pathOfLayerImages)
    }

    onSliceDownloadInProgressChanged: {
        if (sliceDownloadInProgress || phase !== "download") return
        enter("multi")
        mutliItemSlice(modelFolder, ["box.stl", "tower.stl"], printerIp, hostPort, ["1", "2"],
                       "two models")
    }
}
