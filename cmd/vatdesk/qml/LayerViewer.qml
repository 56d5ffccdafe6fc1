// The layers of a sliced plate: the image of the layer the slider selects (white is exposed),
// with the island features framed on the layers they span (red islands, orange overhangs) and
// listed below; choosing one shows its first layer. The wheel zooms the image, a drag pans it.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

ColumnLayout {
    id: viewer
    property string plate: ""       // the plate directory
    property int layerCount: 0
    property alias layerNumber: slider.value
    property var features: []           // as Desk.featuresFound gives them
    property string featuresState: ""   // "", "finding", "found" or "failed"
    property real zoom: 1                // 1 shows the whole screen, up to 8

    // Zooms to `z` keeping the point (x, y) of the view where it is.
    function zoomAbout(z, x, y) {
        z = Math.max(1, Math.min(8, z))
        var ratio = z / zoom
        var px = flick.contentX + x, py = flick.contentY + y
        zoom = z
        flick.contentX = Math.max(0, Math.min(flick.contentWidth - flick.width, px * ratio - x))
        flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height, py * ratio - y))
    }
    readonly property alias image: layerImage

    Label {
        Layout.fillWidth: true
        text: viewer.layerCount > 0 ? qsTr("Layer %1 of %2").arg(slider.value).arg(viewer.layerCount)
                                    : qsTr("No plate yet: slice the scene to see its layers.")
        wrapMode: Text.Wrap
    }
    Rectangle {
        Layout.fillWidth: true
        Layout.fillHeight: true
        // Grey around the black screen, so the screen's edges show.
        color: "#3a3f46"
        clip: true
        // The wheel zooms (about the pointer), a drag pans; the buttons below reset.
        Flickable {
            id: flick
            objectName: "layerFlick"
            anchors.fill: parent
            contentWidth: width * viewer.zoom
            contentHeight: height * viewer.zoom
            boundsBehavior: Flickable.StopAtBounds
            interactive: viewer.zoom > 1
            WheelHandler {
                onWheel: viewer.zoomAbout(viewer.zoom * (event.angleDelta.y > 0 ? 1.25 : 0.8),
                                          point.position.x, point.position.y)
            }
            Item {
                width: flick.contentWidth
                height: flick.contentHeight
                Image {
                    id: layerImage
                    objectName: "layerImage"
                    anchors.fill: parent
                    fillMode: Image.PreserveAspectFit
                    asynchronous: true
                    cache: false
                    smooth: true
                    // Layer images are screen-sized; decode them at the size shown.
                    sourceSize.width: Math.max(1, Math.round(width))
                    source: viewer.plate !== "" && viewer.layerCount > 0
                            ? desk.fileUrl(viewer.plate + "/" + Math.round(slider.value) + ".png") : ""
                }
                // The features on the layer shown, framed where they are on the screen.
                Repeater {
                    objectName: "featureFrames"
                    model: viewer.features
                    Rectangle {
                        readonly property real scale: layerImage.paintedWidth / modelData.screenWidth
                        readonly property bool onLayer: slider.value >= modelData.firstLayer
                                                        && slider.value <= modelData.lastLayer
                        visible: onLayer && layerImage.status === Image.Ready
                        x: layerImage.x + (layerImage.width - layerImage.paintedWidth) / 2 + modelData.x0 * scale - 2
                        y: layerImage.y + (layerImage.height - layerImage.paintedHeight) / 2 + modelData.y0 * scale - 2
                        width: (modelData.x1 - modelData.x0) * scale + 4
                        height: (modelData.y1 - modelData.y0) * scale + 4
                        color: "transparent"
                        border.width: 2
                        border.color: modelData.kind === "island" ? "#ff3030" : "#ff9a00"
                    }
                }
            }
        }
        Label {
            anchors.centerIn: parent
            visible: layerImage.status === Image.Error
            color: "#ff8080"
            text: qsTr("Layer %1 cannot be shown: its image is missing or unreadable.").arg(slider.value)
        }
        Row {
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 4
            spacing: 4
            visible: viewer.layerCount > 0
            Button { text: "−"; implicitWidth: 32; onClicked: viewer.zoomAbout(viewer.zoom / 1.5, flick.width / 2, flick.height / 2) }
            Button { objectName: "zoomIn"; text: "+"; implicitWidth: 32; onClicked: viewer.zoomAbout(viewer.zoom * 1.5, flick.width / 2, flick.height / 2) }
            Button { text: qsTr("Fit"); onClicked: viewer.zoomAbout(1, 0, 0) }
        }
    }
    Slider {
        id: slider
        objectName: "layerSlider"
        Layout.fillWidth: true
        enabled: viewer.layerCount > 0
        from: 1
        to: Math.max(1, viewer.layerCount)
        stepSize: 1
        snapMode: Slider.SnapAlways
        value: 1
    }
    Label {
        Layout.fillWidth: true
        visible: viewer.layerCount > 0
        wrapMode: Text.Wrap
        text: viewer.featuresState === "finding" ? qsTr("Looking for islands and overhangs…")
            : viewer.featuresState === "failed" ? qsTr("Islands and overhangs could not be checked.")
            : viewer.features.length === 0 ? qsTr("No islands or unsupported overhangs found.")
            : qsTr("%1 feature(s) may fail to print; choose one to see its first layer:").arg(viewer.features.length)
    }
    ListView {
        objectName: "featureList"
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(contentHeight, 140)
        clip: true
        model: viewer.features
        // Whole entries, wrapped: the summary lines are longer than the column is wide.
        delegate: ItemDelegate {
            width: ListView.view.width
            text: modelData.id + ". " + modelData.text
            contentItem: Label {
                text: parent.text
                wrapMode: Text.Wrap
                color: modelData.kind === "island" ? "#ff6060" : "#ffb040"
            }
            onClicked: slider.value = modelData.firstLayer
        }
    }
}
