// The layers of a sliced plate: the image of the layer the slider selects (white is exposed).
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

ColumnLayout {
    id: viewer
    property string plate: ""       // the plate directory
    property int layerCount: 0
    property alias layerNumber: slider.value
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
        Label {
            anchors.centerIn: parent
            visible: layerImage.status === Image.Error
            color: "#ff8080"
            text: qsTr("Layer %1 cannot be shown: its image is missing or unreadable.").arg(slider.value)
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
}
