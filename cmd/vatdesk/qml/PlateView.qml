// The build plate in 3D (Z up, millimetres, origin at the plate's centre, as the agent places the
// scene's origin at the screen's centre) with the models of `models`. Left drag on empty space
// orbits the camera, right drag pans; left drag on a model selects it and moves it on the plate,
// and Shift with the wheel scales the selected model. Models that do not fit the printer are red.
import QtQuick 2.15
import QtQuick.Scene3D 2.15
import Qt3D.Core 2.15
import Qt3D.Render 2.15
import Qt3D.Input 2.15
import Qt3D.Extras 2.15

Item {
    id: view
    property ListModel models
    property int selected: -1
    property real plateWidth: 134.4
    property real plateDepth: 84
    property color background: "#1e2228"
    signal picked(int index)
    signal moved(int index, real x, real y)
    signal scaleStep(int index, int step)  // percent
    signal meshStatus(int index, int status)

    // The model entities in list order, for the scene export.
    function entities() {
        var list = []
        for (var i = 0; i < instances.count; ++i) list.push(instances.objectAt(i))
        return list
    }

    // 5 % a notch.
    WheelHandler {
        acceptedModifiers: Qt.ShiftModifier
        enabled: view.selected >= 0
        onWheel: {
            // Some systems turn a vertical wheel with Shift into a horizontal one.
            var d = event.angleDelta.y !== 0 ? event.angleDelta.y : event.angleDelta.x
            if (d !== 0) view.scaleStep(view.selected, d > 0 ? 5 : -5)
        }
    }

    Scene3D {
        anchors.fill: parent
        aspects: ["input", "logic"]
        cameraAspectRatioMode: Scene3D.AutomaticAspectRatio
        focus: true

        Entity {
            id: sceneRoot
            property bool dragging: false
            property vector3d dragStart
            property vector3d modelStart

            Camera {
                id: camera
                projectionType: CameraLens.PerspectiveProjection
                fieldOfView: 40
                nearPlane: 1
                farPlane: 3000
                position: Qt.vector3d(0, -200, 170)
                upVector: Qt.vector3d(0, 0, 1)
                viewCenter: Qt.vector3d(0, 0, 0)
            }
            OrbitCameraController {
                camera: sceneRoot.dragging ? null : camera
                linearSpeed: 150
                lookSpeed: 180
            }

            components: [
                RenderSettings {
                    activeFrameGraph: ForwardRenderer {
                        camera: camera
                        clearColor: view.background
                    }
                    pickingSettings.pickMethod: PickingSettings.TrianglePicking
                },
                InputSettings {}
            ]

            Entity {
                components: [
                    DirectionalLight { worldDirection: Qt.vector3d(0.3, 0.6, -1); intensity: 0.8 },
                    DirectionalLight { worldDirection: Qt.vector3d(-0.4, -0.5, -0.6); intensity: 0.4 }
                ]
            }

            Entity {
                id: plate
                components: [
                    CuboidMesh { xExtent: view.plateWidth; yExtent: view.plateDepth; zExtent: 1 },
                    PhongMaterial { ambient: "#4a525c"; diffuse: "#8a939e"; specular: "#000000" },
                    Transform { translation: Qt.vector3d(0, 0, -0.5) }
                ]
            }

            NodeInstantiator {
                id: instances
                model: view.models
                delegate: Entity {
                    id: modelEntity
                    property int modelIndex: index
                    Mesh {
                        id: mesh
                        source: model.source
                        onStatusChanged: view.meshStatus(modelEntity.modelIndex, status)
                    }
                    Transform {
                        id: placement
                        translation: Qt.vector3d(model.x, model.y, 0)
                        scale: model.scalePercent / 100
                    }
                    // A model that does not fit the printer is red.
                    PhongMaterial {
                        id: material
                        readonly property bool fits: model.fit === ""
                        ambient: !fits ? "#801010" : view.selected === modelEntity.modelIndex ? "#b05a10" : "#7a4010"
                        diffuse: !fits ? "#ff3030" : view.selected === modelEntity.modelIndex ? "#ffb040" : "#e08a2c"
                    }
                    ObjectPicker {
                        id: picker
                        dragEnabled: true
                        onPressed: {
                            view.picked(modelEntity.modelIndex)
                            sceneRoot.dragging = true
                            sceneRoot.dragStart = pick.worldIntersection
                            sceneRoot.modelStart = Qt.vector3d(model.x, model.y, 0)
                        }
                        onMoved: {
                            var d = pick.worldIntersection.minus(sceneRoot.dragStart)
                            view.moved(modelEntity.modelIndex, sceneRoot.modelStart.x + d.x,
                                       sceneRoot.modelStart.y + d.y)
                        }
                        onReleased: sceneRoot.dragging = false
                    }
                    components: [mesh, placement, material, picker]
                }
            }
        }
    }
}
