// Generated from src/app/handler/openapi.yaml by `npm run gen:api`; do not edit.
// Any JSON value: what a schema leaves open (a canvas node, a capability
// document) is this rather than unknown.
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export interface paths {
    "/health/ready": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Whether the workspace is ready to serve */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                200: components["responses"]["Done"];
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-folders": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List canvas folders */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                folders: components["schemas"]["CanvasFolder"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-folders/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        /** Create or rename a canvas folder */
        put: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    /** @example example-folder */
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "folder": {
                     *         "id": "example-folder",
                     *         "name": "示例文件夹",
                     *         "coverResourceId": "",
                     *         "createdAt": "",
                     *         "updatedAt": ""
                     *       }
                     *     }
                     */
                    "application/json": {
                        folder: {
                            id: string;
                            name: string;
                            coverResourceId: string;
                            createdAt: string;
                            updatedAt: string;
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                folder: components["schemas"]["CanvasFolder"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        post?: never;
        /** Delete a canvas folder */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                id: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/ops/zadavu.project.export": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Write a canvas and its media as one archive */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "opId": "page-op-1",
                     *       "params": {
                     *         "zadavuId": "example-canvas",
                     *         "expectedRevision": 1
                     *       }
                     *     }
                     */
                    "application/json": {
                        /** @description The page's id of the press; a repeat answers the first run. */
                        opId?: string;
                        params: {
                            zadavuId: string;
                            expectedRevision: number;
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["OpResult"] & {
                                result: components["schemas"]["CanvasArchive"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-projects": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List canvases */
        get: {
            parameters: {
                query?: {
                    page?: number;
                    pageSize?: number;
                    projectId?: string;
                    q?: string;
                    sort?: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                projects: components["schemas"]["CanvasSummary"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-projects/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a canvas document */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    /** @example example-canvas */
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                project: components["schemas"]["CanvasDocument"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        /** Save a canvas document at its revision */
        put: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    /** @example example-canvas */
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "project": {
                     *         "id": "example-canvas",
                     *         "title": "示例画布",
                     *         "revision": 0,
                     *         "nodes": [],
                     *         "connections": []
                     *       }
                     *     }
                     */
                    "application/json": {
                        project: {
                            [key: string]: Json;
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                project: components["schemas"]["CanvasSummary"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        post?: never;
        /** Delete a canvas */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                id: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-projects/{id}/history": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List a canvas's stored versions */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    /** @example example-canvas */
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                snapshots: components["schemas"]["CanvasSnapshot"][];
                                currentRevision: number;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-projects/{id}/history/{snapshotId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read one stored version of a canvas */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    snapshotId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                snapshot: components["schemas"]["CanvasSnapshot"];
                                project: components["schemas"]["CanvasDocument"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-projects/{id}/history/{snapshotId}/restore": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Restore a stored version of a canvas */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    snapshotId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "revision": 1
                     *     }
                     */
                    "application/json": {
                        revision: number;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                project: components["schemas"]["CanvasSummary"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-projects/{id}/events": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /**
         * Follow a canvas's stored revision as server-sent events
         * @description Server-sent events: "ready" and then "zadavu.updated" whenever the stored revision moves (CanvasRevisionEvent), with keep-alive comments.
         */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description The events. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "text/event-stream": string;
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-projects/{id}/drawings/{drawingId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a drawing board of a canvas */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    /** @example example-canvas */
                    id: string;
                    /** @example example-drawing */
                    drawingId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                drawing: components["schemas"]["DrawingDocument"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        /** Save a drawing board at its revision */
        put: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    /** @example example-canvas */
                    id: string;
                    /** @example example-drawing */
                    drawingId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "drawing": {
                     *         "drawingId": "example-drawing",
                     *         "engine": "excalidraw",
                     *         "revision": 0,
                     *         "snapshot": {
                     *           "elements": []
                     *         },
                     *         "shapeCount": 0
                     *       }
                     *     }
                     */
                    "application/json": {
                        drawing: {
                            drawingId: string;
                            engine: string;
                            revision: number;
                            snapshot: Json;
                            shapeCount: number;
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                drawing: components["schemas"]["DrawingDocument"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/asset-folders": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List library folders */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                folders: components["schemas"]["AssetFolder"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** Create a library folder */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "name": "示例"
                     *     }
                     */
                    "application/json": {
                        name: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                folder: components["schemas"]["AssetFolder"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/asset-folders/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /** Delete a library folder */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                id: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        /** Rename a library folder */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "name": "示例"
                     *     }
                     */
                    "application/json": {
                        name: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                folder: components["schemas"]["AssetFolder"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/assets/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a library asset */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                asset: components["schemas"]["Asset"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        /** Save a library asset */
        put: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    /** @example example-asset */
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "asset": {
                     *         "id": "example-asset",
                     *         "kind": "image",
                     *         "title": "示例图片",
                     *         "data": {}
                     *       }
                     *     }
                     */
                    "application/json": {
                        asset: {
                            [key: string]: Json;
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                asset: components["schemas"]["Asset"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        post?: never;
        /** Delete a library asset */
        delete: {
            parameters: {
                query?: {
                    expectedStatus?: string;
                };
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                id: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assets/folder": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        /** Move library assets to a folder */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "assetIds": [
                     *         "example-asset"
                     *       ],
                     *       "folderId": ""
                     *     }
                     */
                    "application/json": {
                        assetIds: string[];
                        folderId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                assetIds: string[];
                                folderId: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/assets": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /**
         * List library assets, page by page
         * @description One page of the library under the filters given, with the side counts over the whole library (by kind, category and folder; favourites, the last 30 days, projects and generated media). Any of these query values asks for the paged form, which the page always reads; with none the route answers every asset's summary only. "q" matches the title and the document's texts as a substring, ignoring case; "project" is a project key of "projectCounts". A page size above 120 is read as 120.
         */
        get: {
            parameters: {
                query?: {
                    /** @example 1 */
                    page?: number;
                    pageSize?: number;
                    kind?: string;
                    category?: string;
                    folderId?: string;
                    uncategorized?: string;
                    status?: string;
                    /** @description A search of at most 200 characters (trimmed); a longer one is refused 400 "搜索内容不能超过 200 个字". */
                    q?: string;
                    favorite?: string;
                    recent?: string;
                    project?: string;
                    generated?: string;
                    personal?: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["AssetPage"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Upload a file as a stored resource */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    "multipart/form-data": {
                        /** Format: binary */
                        file: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                resource: components["schemas"]["StoredResource"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a stored resource's facts */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                resource: components["schemas"]["StoredResource"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources/{id}/file": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The stored file */
        get: {
            parameters: {
                query?: {
                    direct?: string;
                    proxy?: string;
                    variant?: string;
                };
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description The bytes. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/octet-stream": string;
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources/{id}/asset": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** A stored file's preview, poster or playback copy */
        get: {
            parameters: {
                query?: {
                    variant?: string;
                };
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description The bytes. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/octet-stream": string;
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources/{id}/frames": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Extract still frames of a stored video */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "preset": "first"
                     *     }
                     */
                    "application/json": {
                        /** @enum {string} */
                        preset?: "first" | "last";
                        timesMs?: number[];
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["ExtractedFrames"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources/{id}/separate-audio": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Separate a stored video's sound */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["SeparatedAudio"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources/{id}/media-ticket": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** A short-lived address of a stored video for the player */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: {
                content: {
                    /**
                     * @example {
                     *       "variant": "playback"
                     *     }
                     */
                    "application/json": {
                        /**
                         * @description The playable copy rather than the stored file.
                         * @enum {string}
                         */
                        variant?: "playback";
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["MediaTicket"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources/{id}/playback": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Ask for a stored video's playable copy */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                resource: components["schemas"]["StoredResource"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources/uploads": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Open a chunked upload */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "fileName": "clip.mp4",
                     *       "kind": "video",
                     *       "size": 1048576,
                     *       "idempotencyKey": "upload-example"
                     *     }
                     */
                    "application/json": {
                        [key: string]: Json;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["UploadSession"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources/uploads/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /** Cancel a chunked upload and remove its chunks */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources/uploads/{id}/chunks/{index}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        /** Store one chunk of an upload */
        put: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    index: number;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    "application/octet-stream": string;
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                index: number;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources/uploads/{id}/complete": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Complete a chunked upload */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                resource: components["schemas"]["StoredResource"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources/storage-usage": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The workspace's storage use */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                usage: {
                                    usedBytes?: number;
                                    totalBytes?: number;
                                } & {
                                    [key: string]: Json;
                                };
                                zadavuDocumentMB?: number;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/resources/playback-cache": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /** Clear the playback copies */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                cleared: number;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/tasks": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List tasks */
        get: {
            parameters: {
                query?: {
                    /** @description Items per page */
                    pageSize?: components["parameters"]["PageSize"];
                    /** @description Only tasks of this canvas or project */
                    projectId?: string;
                    /** @description Only tasks still queued or running */
                    activeOnly?: "true" | "false";
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"][];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** Create a generation task */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "projectId": "example-canvas",
                     *       "type": "zadavu_image",
                     *       "prompt": "雨夜街头",
                     *       "input": {
                     *         "mode": "image",
                     *         "prompt": "雨夜街头",
                     *         "config": {
                     *           "baseUrl": "http://127.0.0.1:9/v1",
                     *           "apiKey": "sk-example",
                     *           "apiFormat": "openai",
                     *           "model": "gpt-image-1"
                     *         }
                     *       }
                     *     }
                     */
                    "application/json": components["schemas"]["TaskCreateRequest"];
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/tasks/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a task */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskRecord"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/tasks/{id}/query-provider": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Ask the provider about a failed task's job */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                task: components["schemas"]["TaskView"];
                                providerStatus: string;
                                recovered: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/tasks/by-operation/{operationId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Find the task a canvas submission made */
        get: {
            parameters: {
                query: {
                    /** @example example-projectId */
                    projectId: string;
                };
                header?: never;
                path: {
                    operationId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/tasks/{id}/text-deltas": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a text task's streamed text after a sequence number */
        get: {
            parameters: {
                query?: {
                    after?: number;
                };
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TextReplay"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/tasks/{id}/text-events": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /**
         * Follow a text task's streamed text as server-sent events
         * @description Server-sent events: "progress" (TextProgressEvent), "delta" (TextDelta, its sequence as the event id), "terminal" (TextReplay) and "error" (TextErrorEvent). Last-Event-ID or "after" resumes after a sequence.
         */
        get: {
            parameters: {
                query?: {
                    after?: number;
                };
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description The events. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "text/event-stream": string;
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/tasks/{id}/logs": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a task's log lines, oldest first */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskLogLine"][];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/tasks/{id}/retry": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Retry a failed task */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/tasks/{id}/recover": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Fetch a failed task's result from its provider */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: {
                content: {
                    "application/json": {
                        /** @description The user confirmed that a create the service never answered goes once more under its key. */
                        resend?: boolean;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/media-upscale/tasks/{id}/recover": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Fetch a failed upscale task's result */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: {
                content: {
                    "application/json": {
                        /** @description The user confirmed that a create the service never answered goes once more under its key. */
                        resend?: boolean;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/video-subtitle-erase/tasks/{id}/recover": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Fetch a failed subtitle erase task's result */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: {
                content: {
                    "application/json": {
                        /** @description The user confirmed that a create the service never answered goes once more under its key. */
                        resend?: boolean;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/tasks/{id}/cancel": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Cancel a task */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/depth-captures": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Make a depth-map video of a library video */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "resourceId": "example-resourceId",
                     *       "clientOperationId": "example-clientOperationId"
                     *     }
                     */
                    "application/json": {
                        resourceId: string;
                        clientOperationId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/timeline/render-plan": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Compile a timeline into its render plan */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "timeline": {
                     *         "version": 2,
                     *         "tracks": [
                     *           {
                     *             "id": "t1",
                     *             "kind": "video",
                     *             "clips": []
                     *           }
                     *         ]
                     *       },
                     *       "sources": []
                     *     }
                     */
                    "application/json": {
                        timeline: {
                            [key: string]: Json;
                        };
                        sources: components["schemas"]["SourceFacts"][];
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["RenderPlan"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/timeline/renders": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Render a timeline */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "projectId": "example-canvas",
                     *       "timeline": {
                     *         "version": 2,
                     *         "tracks": [
                     *           {
                     *             "id": "t1",
                     *             "kind": "video",
                     *             "clips": []
                     *           }
                     *         ]
                     *       },
                     *       "clientOperationId": "render-example"
                     *     }
                     */
                    "application/json": {
                        projectId: string;
                        timeline: {
                            [key: string]: Json;
                        };
                        clientOperationId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/timeline/transcriptions": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Transcribe a timeline's audio */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "projectId": "example-projectId",
                     *       "resourceId": "example-resourceId",
                     *       "clientOperationId": "example-clientOperationId"
                     *     }
                     */
                    "application/json": {
                        projectId: string;
                        resourceId: string;
                        model?: string;
                        language?: string;
                        clientOperationId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/timeline/transcription-service": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Which server a timeline transcription would use */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TranscriptionService"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/ops/zadavu.script.rows.append": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Append storyboard rows */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "opId": "page-op-1",
                     *       "params": {
                     *         "zadavuId": "example-canvas",
                     *         "nodeId": "script-1",
                     *         "expectedRevision": 1,
                     *         "rows": [
                     *           {
                     *             "plotDescription": "雨夜街头",
                     *             "durationSeconds": 4
                     *           }
                     *         ]
                     *       }
                     *     }
                     */
                    "application/json": {
                        /** @description The page's id of the press; a repeat answers the first run. */
                        opId?: string;
                        params: {
                            zadavuId: string;
                            nodeId: string;
                            expectedRevision: number;
                            rows: components["schemas"]["StoryboardRowDraft"][];
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["OpResult"] & {
                                result: {
                                    [key: string]: Json;
                                };
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/ops/zadavu.script.row.update": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Edit storyboard rows */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "opId": "page-op-1",
                     *       "params": {
                     *         "zadavuId": "example-canvas",
                     *         "nodeId": "script-1",
                     *         "expectedRevision": 1,
                     *         "patches": [
                     *           {
                     *             "rowId": "row-1",
                     *             "dialogue": "走吧"
                     *           }
                     *         ]
                     *       }
                     *     }
                     */
                    "application/json": {
                        /** @description The page's id of the press; a repeat answers the first run. */
                        opId?: string;
                        params: {
                            zadavuId: string;
                            nodeId: string;
                            expectedRevision: number;
                            patches: components["schemas"]["StoryboardRowPatch"][];
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["OpResult"] & {
                                result: {
                                    [key: string]: Json;
                                };
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/ops/zadavu.script.row.remove": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Remove storyboard rows */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "opId": "page-op-1",
                     *       "params": {
                     *         "zadavuId": "example-canvas",
                     *         "nodeId": "script-1",
                     *         "expectedRevision": 1,
                     *         "rowIds": [
                     *           "row-1"
                     *         ]
                     *       }
                     *     }
                     */
                    "application/json": {
                        /** @description The page's id of the press; a repeat answers the first run. */
                        opId?: string;
                        params: {
                            zadavuId: string;
                            nodeId: string;
                            expectedRevision: number;
                            rowIds: string[];
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["OpResult"] & {
                                result: {
                                    [key: string]: Json;
                                };
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/ops/zadavu.script.prepare": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Prepare storyboard rows into image and video nodes */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "opId": "page-op-1",
                     *       "params": {
                     *         "zadavuId": "example-canvas",
                     *         "nodeId": "script-1",
                     *         "expectedRevision": 1,
                     *         "rowIds": [
                     *           "row-1"
                     *         ],
                     *         "image": {
                     *           "model": "ch::image-model"
                     *         },
                     *         "video": {
                     *           "model": "ch::video-model",
                     *           "generateAudio": "false"
                     *         }
                     *       }
                     *     }
                     */
                    "application/json": {
                        /** @description The page's id of the press; a repeat answers the first run. */
                        opId?: string;
                        params: {
                            zadavuId: string;
                            nodeId?: string;
                            expectedRevision: number;
                            rowIds?: string[];
                            referenceNodeIds?: string[];
                            image?: components["schemas"]["StoryboardImageChoice"];
                            video?: components["schemas"]["StoryboardVideoChoice"];
                            /** @description What the page filled from its prompt templates for rows being prepared, written with the nodes. */
                            rowPrompts?: {
                                rowId: string;
                                /** @description The clip's text rendered from the video template. */
                                videoMotionPrompt?: string;
                                videoPromptTemplateVariables?: {
                                    [key: string]: string;
                                };
                                /** @description The first frame is compiled from these when it is generated. */
                                imagePromptTemplateVariables?: {
                                    [key: string]: string;
                                };
                            }[];
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["OpResult"] & {
                                result: {
                                    [key: string]: Json;
                                };
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/media-upscale/capabilities": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The upscale modes */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                modes?: components["schemas"]["UpscaleMode"][];
                                maxVideoDurationMs?: number;
                                maxVideoBytes?: number;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/media-upscale/estimate": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Price one upscale */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "resourceId": "example-resource",
                     *       "channelId": "zolvex",
                     *       "mode": "standard",
                     *       "model": "upscale-model",
                     *       "scale": 2
                     *     }
                     */
                    "application/json": components["schemas"]["UpscaleRequest"];
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["UpscaleEstimate"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/media-upscale/tasks": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Start an upscale */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "resourceId": "example-resource",
                     *       "channelId": "zolvex",
                     *       "mode": "standard",
                     *       "model": "upscale-model",
                     *       "scale": 2,
                     *       "clientOperationId": "tool-1"
                     *     }
                     */
                    "application/json": components["schemas"]["UpscaleRequest"];
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/video-subtitle-erase/capabilities": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The subtitle erase modes */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["EraseCapabilities"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/video-subtitle-erase/estimate": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Price one subtitle erase */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "resourceId": "example-resource",
                     *       "channelId": "zolvex",
                     *       "eraseType": "subtitle",
                     *       "eraseMethod": "auto",
                     *       "subtitleModel": "standard"
                     *     }
                     */
                    "application/json": components["schemas"]["EraseRequest"];
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["Estimate"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/video-subtitle-erase/tasks": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Start a subtitle erase */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "resourceId": "example-resource",
                     *       "channelId": "zolvex",
                     *       "eraseType": "subtitle",
                     *       "eraseMethod": "auto",
                     *       "subtitleModel": "standard",
                     *       "clientOperationId": "tool-1"
                     *     }
                     */
                    "application/json": components["schemas"]["EraseRequest"];
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/workspace/model-config": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read the provider configuration */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                config: Json;
                                revision: number;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        /** Replace the provider configuration */
        put: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "config": {}
                     *     }
                     */
                    "application/json": {
                        expectedRevision?: number;
                        config: {
                            [key: string]: Json;
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                saved: boolean;
                                revision?: number;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/ops/generation.estimate": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Price generation targets */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "params": {
                     *         "targets": [
                     *           {
                     *             "modelKey": "ch::image-model",
                     *             "kind": "image",
                     *             "parameters": {
                     *               "size": "1024x1024"
                     *             }
                     *           }
                     *         ]
                     *       }
                     *     }
                     */
                    "application/json": {
                        params: {
                            targets: components["schemas"]["EstimateTarget"][];
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["OpResult"] & {
                                result: components["schemas"]["PriceQuote"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/workspace/bootstrap": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Workspace start-up picture */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                contractVersion: number;
                                profile: string;
                                capabilities?: {
                                    [key: string]: Json;
                                };
                                workspace: {
                                    id?: string;
                                    name?: string;
                                    owner?: string;
                                    storage?: string;
                                };
                                user?: {
                                    [key: string]: Json;
                                };
                                storageMode?: string;
                                logicalModels: Json[];
                                /** @description The limits the page may know, such as the largest single upload in MB. */
                                runtimeLimits: {
                                    resourceUploadMB?: number;
                                } & {
                                    [key: string]: Json;
                                };
                                features: {
                                    [key: string]: Json;
                                };
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-conversations": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List creation conversations */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                conversations: components["schemas"]["ConversationRecord"][];
                                deletedIds: string[];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-conversations/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a creation conversation */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    /** @example example-conversation */
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["ConversationRecord"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        /** Save a creation conversation at its revision */
        put: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    /** @example example-conversation */
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "expectedRevision": 0,
                     *       "document": {
                     *         "id": "example-conversation",
                     *         "title": "示例对话",
                     *         "messages": []
                     *       }
                     *     }
                     */
                    "application/json": {
                        expectedRevision: number;
                        document: components["schemas"]["ConversationDocument"];
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["ConversationRecord"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        post?: never;
        /** Delete a creation conversation at its revision */
        delete: {
            parameters: {
                query: {
                    /** @example 1 */
                    expectedRevision: number;
                };
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["ConversationRecord"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-runs": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List creation runs */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                runs: components["schemas"]["CreationRun"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /**
         * Start a creation run on a canvas
         * @description A repeat with the same client key, canvas and state answers the first run; the same key with other content is refused ("同一会话键的内容不同").
         */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "clientKey": "example-run-key",
                     *       "state": {
                     *         "goal": "雨夜开场"
                     *       }
                     *     }
                     */
                    "application/json": {
                        clientKey: string;
                        zadavuId?: string;
                        state?: {
                            [key: string]: Json;
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["CreationRunDetail"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-runs/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a creation run with its submissions */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["CreationRunDetail"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        /** Save a creation run's state and status at its revision */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "owner": "示例文字",
                     *       "executionEpoch": 1,
                     *       "revision": 2,
                     *       "state": {
                     *         "goal": "雨夜开场"
                     *       },
                     *       "status": "waiting_proposal"
                     *     }
                     */
                    "application/json": {
                        owner: string;
                        executionEpoch: number;
                        revision: number;
                        state: {
                            [key: string]: Json;
                        };
                        status: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["CreationRun"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/creation-runs/{id}/claim": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Take a creation run's execution lease */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "owner": "示例文字",
                     *       "expectedEpoch": 1
                     *     }
                     */
                    "application/json": {
                        owner: string;
                        expectedEpoch: number;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["CreationRun"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-runs/{id}/heartbeat": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Keep a creation run's execution lease */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "owner": "示例文字",
                     *       "executionEpoch": 1
                     *     }
                     */
                    "application/json": components["schemas"]["CreationGuard"];
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                leaseExpiresAt: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-runs/{id}/release": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Give a creation run's execution lease back */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "owner": "示例文字",
                     *       "executionEpoch": 1
                     *     }
                     */
                    "application/json": components["schemas"]["CreationGuard"];
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                released: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-runs/{id}/submissions/approve": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Approve a creation run's submissions */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "submissionIds": [
                     *         "example-submissionId"
                     *       ],
                     *       "owner": "示例文字",
                     *       "executionEpoch": 1
                     *     }
                     */
                    "application/json": {
                        submissionIds: string[];
                        owner: string;
                        executionEpoch: number;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                submissions: components["schemas"]["CreationSubmission"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-runs/{id}/execute": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Run a creation plan */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "submissionId": "example-submissionId",
                     *       "owner": "示例文字",
                     *       "executionEpoch": 1
                     *     }
                     */
                    "application/json": {
                        submissionId: string;
                        owner: string;
                        executionEpoch: number;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TaskView"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-runs/{id}/proposal-approve": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Approve a creation run's proposal and the canvas operations that carry it out */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "owner": "示例文字",
                     *       "executionEpoch": 1,
                     *       "revision": 2,
                     *       "proposalVersion": 1,
                     *       "proposal": {
                     *         "title": "雨夜开场"
                     *       },
                     *       "ops": [
                     *         {
                     *           "type": "add_node",
                     *           "id": "plan-text",
                     *           "nodeType": "text",
                     *           "title": "故事",
                     *           "metadata": {
                     *             "content": "雨夜"
                     *           }
                     *         }
                     *       ]
                     *     }
                     */
                    "application/json": {
                        owner: string;
                        executionEpoch: number;
                        revision: number;
                        proposalVersion: number;
                        proposal: Json;
                        ops: components["schemas"]["CreationCanvasOp"][];
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["CreationRun"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-runs/{id}/proposal-invalidate": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /**
         * Withdraw a creation run's approved proposal
         * @description Prepared items not yet executed are revoked; a new version must be approved before the canvas or the items move on.
         */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "owner": "示例文字",
                     *       "executionEpoch": 1,
                     *       "revision": 3
                     *     }
                     */
                    "application/json": {
                        owner: string;
                        executionEpoch: number;
                        revision: number;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["CreationRun"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-runs/{id}/submissions/prepare": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /**
         * Quote one generation item of a creation run
         * @description The request must lie inside the approved proposal (a planning request with proposal version 0 needs none) and name a logical model or a channel; a repeat of the item key with the same request answers the stored item.
         */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "owner": "示例文字",
                     *       "executionEpoch": 1,
                     *       "itemKey": "plan-1",
                     *       "proposalVersion": 0,
                     *       "request": {
                     *         "type": "zadavu_text",
                     *         "prompt": "规划雨夜开场",
                     *         "model": "example-model",
                     *         "input": {
                     *           "mode": "text",
                     *           "prompt": "规划雨夜开场",
                     *           "config": {
                     *             "model": "example-model",
                     *             "channelId": "example-channel"
                     *           }
                     *         }
                     *       }
                     *     }
                     */
                    "application/json": {
                        owner: string;
                        executionEpoch: number;
                        itemKey: string;
                        proposalVersion: number;
                        request: components["schemas"]["CreationTaskRequest"];
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["CreationSubmission"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-runs/{id}/zadavu": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /**
         * Give an approved creation run its canvas, or confirm the one it has
         * @description A run without a canvas gets a new one titled "智能创作".
         */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "owner": "示例文字",
                     *       "executionEpoch": 1
                     *     }
                     */
                    "application/json": components["schemas"]["CreationGuard"];
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                run: components["schemas"]["CreationRun"];
                                zadavuId: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-runs/{id}/zadavu-snapshot": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** A creation run's canvas as stored, with the hash a commit names */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                document: {
                                    [key: string]: Json;
                                };
                                snapshotHash: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/creation-runs/{id}/zadavu-commit": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Store a creation run's canvas changed only as its approved proposal and its own results allow */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "owner": "示例文字",
                     *       "executionEpoch": 1,
                     *       "expectedSnapshotHash": "example-hash",
                     *       "document": {
                     *         "id": "example-canvas",
                     *         "title": "智能创作",
                     *         "nodes": [],
                     *         "connections": []
                     *       }
                     *     }
                     */
                    "application/json": {
                        owner: string;
                        executionEpoch: number;
                        expectedSnapshotHash: string;
                        document: {
                            [key: string]: Json;
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                snapshotHash: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/ops/conversation.message.attach": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /**
         * Write a finished task's result into the conversation message it was started for
         * @description The page's own attach for a result that finished before the message named its task (the delivery's attach was then refused for good). The operation id must be attach-message:<task>:<message>:<output>, so one output lands in one message once.
         */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "opId": "attach-message:example-task:example-message:0",
                     *       "params": {
                     *         "conversationId": "example-conversation",
                     *         "taskId": "example-task",
                     *         "messageId": "example-message"
                     *       }
                     *     }
                     */
                    "application/json": {
                        opId: string;
                        params: {
                            conversationId: string;
                            taskId: string;
                            messageId: string;
                            outputIndex?: number;
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["OpResult"] & {
                                result: {
                                    bindingStatus?: string;
                                    revision?: number;
                                } & {
                                    [key: string]: Json;
                                };
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/eagle/library": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The Eagle library on this machine */
        get: {
            parameters: {
                query: {
                    /** @example example-baseUrl */
                    baseUrl: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                library: components["schemas"]["EagleLibrary"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/eagle/items": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Items of the Eagle library */
        get: {
            parameters: {
                query: {
                    /** @example example-baseUrl */
                    baseUrl: string;
                    keyword?: string;
                    folderId?: string;
                    limit?: number;
                    offset?: number;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                items: components["schemas"]["EagleItem"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/eagle/items/{itemId}/thumbnail": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** An Eagle item's thumbnail */
        get: {
            parameters: {
                query: {
                    /** @example example-baseUrl */
                    baseUrl: string;
                };
                header?: never;
                path: {
                    itemId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description The bytes. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/octet-stream": string;
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/eagle/items/{itemId}/file": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** An Eagle item's file */
        get: {
            parameters: {
                query: {
                    /** @example example-baseUrl */
                    baseUrl: string;
                };
                header?: never;
                path: {
                    itemId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description The bytes. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/octet-stream": string;
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/public/appearance": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The active appearance */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                appearance: components["schemas"]["Appearance"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List library skills */
        get: {
            parameters: {
                query?: {
                    scope?: string;
                    search?: string;
                    tag?: string;
                    page?: number;
                    pageSize?: number;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["SkillList"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** Create a Markdown skill owned by the user */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "skillName": "分场大纲",
                     *       "description": "把小说片段改写成短剧分场大纲",
                     *       "instruction": "# 分场大纲",
                     *       "tag": "drama",
                     *       "isPrivate": true
                     *     }
                     */
                    "application/json": components["schemas"]["SkillMutation"];
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skill: components["schemas"]["Skill"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a library skill */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skill: components["schemas"]["Skill"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        /**
         * Change an owned skill's listing and, for a Markdown skill, its SKILL.md
         * @description The whole listing is sent (an absent showcase list or extra information is stored empty). A Markdown skill (source type markdown, builtin or empty) gets a new version from the instruction with the current version's other files; a ZIP, GitHub, plug-in or market skill keeps its files and changes its listing only.
         */
        put: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "skillName": "分场大纲",
                     *       "description": "把小说片段改写成短剧分场大纲",
                     *       "instruction": "# 分场大纲",
                     *       "tag": "drama",
                     *       "isPrivate": true
                     *     }
                     */
                    "application/json": components["schemas"]["SkillMutation"];
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skill: components["schemas"]["Skill"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        post?: never;
        /** Delete an owned skill */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                deleted: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/{id}/sync": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /**
         * Sync an owned GitHub skill with its repository
         * @description The same commit adds no version and clears an earlier sync error; a new commit adds a version. A failure is recorded on the skill (syncStatus failed, syncError) and answered: 400 "只有 GitHub 技能可以同步" for another source, 502 "GitHub 技能同步失败，请稍后重试" when GitHub cannot be read.
         */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skill: components["schemas"]["Skill"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/{id}/search": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /**
         * Search the text files of a skill's current version
         * @description Case-insensitive, previewable files of at most 512 KiB, 50 hits at most; a query of 0 or more than 120 characters after trimming is refused with "搜索关键词必须为 1-120 个字符".
         */
        get: {
            parameters: {
                query: {
                    q: string;
                };
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                results: components["schemas"]["SkillSearchHit"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/install": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /**
         * Install a skill from an uploaded Markdown or ZIP file
         * @description The type is sourceType (markdown or zip) or the file name's extension (.md, .markdown, .zip). Name and description, when given, win over SKILL.md's; a tag outside the five categories is stored as others. A package that breaks a rule (no SKILL.md, several, links, duplicate paths, over 200 MB unpacked) is refused in its words and nothing is stored.
         */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    "multipart/form-data": {
                        /** Format: binary */
                        file: string;
                        sourceType?: string;
                        /** @description A boolean word (true, false, 1, 0…); blank means false. */
                        isPrivate?: string;
                        name?: string;
                        description?: string;
                        tag?: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skill: components["schemas"]["Skill"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/install/github": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /**
         * Install a skill from a public GitHub repository
         * @description url is https://github.com/<owner>/<repo> or its tree/<ref>/<folder> form; ref and subdir given apart win. The commit's archive is checked against the commit before it is read.
         */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "url": "http://github.com/acme/skills",
                     *       "ref": "",
                     *       "subdir": "",
                     *       "tag": "drama",
                     *       "isPrivate": false,
                     *       "autoUpdate": false
                     *     }
                     */
                    "application/json": {
                        url: string;
                        ref?: string;
                        subdir?: string;
                        tag?: string;
                        isPrivate?: boolean;
                        autoUpdate?: boolean;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skill: components["schemas"]["Skill"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/{id}/files": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List a skill's files */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                files: components["schemas"]["SkillFile"][] | null;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/{id}/file": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read one file of a skill */
        get: {
            parameters: {
                query: {
                    /** @example example-path */
                    path: string;
                };
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                file: components["schemas"]["SkillFileContent"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/{id}/file/raw": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** One file of a skill as its bytes */
        get: {
            parameters: {
                query: {
                    /** @example example-path */
                    path: string;
                };
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description The bytes. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/octet-stream": string;
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/{id}/add": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Add a skill to my skills */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skill: components["schemas"]["Skill"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        /** Take a skill out of my skills */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skill: components["schemas"]["Skill"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/{id}/like": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Like a skill */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skill: components["schemas"]["Skill"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        /** Take a like back */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skill: components["schemas"]["Skill"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/search": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Search the skills market */
        get: {
            parameters: {
                query?: {
                    q?: string;
                    page?: number;
                    pageSize?: number;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["MarketSearchResult"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/releases/{skillId}/{releaseId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a market release */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    skillId: string;
                    releaseId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["MarketRelease"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/releases/{skillId}/{releaseId}/file": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a chunk of a market release's file */
        get: {
            parameters: {
                query: {
                    /** @example example-path */
                    path: string;
                    offset?: number;
                };
                header?: never;
                path: {
                    skillId: string;
                    releaseId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["FileChunk"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/install": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Install a market release */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "skillId": "example-skillId",
                     *       "releaseId": "example-releaseId"
                     *     }
                     */
                    "application/json": {
                        skillId: string;
                        releaseId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skill: components["schemas"]["Skill"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/versions/{skillId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List an installed market skill's versions */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    skillId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                versions: components["schemas"]["SkillVersion"][] | null;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/rollback": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Make an earlier version current */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "skillId": "example-skillId",
                     *       "versionId": "example-versionId"
                     *     }
                     */
                    "application/json": {
                        skillId: string;
                        versionId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skill: components["schemas"]["Skill"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/fork": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Copy a market skill as my own */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "skillId": "example-skillId"
                     *     }
                     */
                    "application/json": {
                        skillId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skill: components["schemas"]["Skill"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/authorization": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The market sign-in */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["MarketAuthStatus"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        /** Sign out of the market */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                connected: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/authorization/start": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Start the market sign-in */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["MarketAuthStatus"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/public": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Search the public skills directory */
        get: {
            parameters: {
                query?: {
                    q?: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["PublicSearchResult"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/public/about": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** What the directory says of skills */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "ids": [
                     *         "example-id"
                     *       ]
                     *     }
                     */
                    "application/json": {
                        ids: string[];
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                about: {
                                    [key: string]: string;
                                };
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/publish-plans": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List publication plans */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                plans: components["schemas"]["PublishPlan"][] | null;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** Prepare a publication plan */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "publicationTarget": "示例文字",
                     *       "metadata": {}
                     *     }
                     */
                    "application/json": components["schemas"]["PrepareRequest"];
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                plan: components["schemas"]["PublishPlan"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/publish-plans/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a publication plan */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                plan: components["schemas"]["PublishPlan"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/publish-plans/{id}/upload": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Upload a plan's archive */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "confirmed": true,
                     *       "archiveSha256": "0000000000000000000000000000000000000000000000000000000000000000"
                     *     }
                     */
                    "application/json": {
                        confirmed: boolean;
                        archiveSha256: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                plan: components["schemas"]["PublishPlan"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/publish-plans/{id}/refresh": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Read a plan's state again */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                plan: components["schemas"]["PublishPlan"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/skills/market/publish-plans/{id}/submit": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Submit a plan */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "confirmed": true,
                     *       "revision": 1,
                     *       "previewDigest": "digest"
                     *     }
                     */
                    "application/json": {
                        confirmed: boolean;
                        revision: number;
                        previewDigest: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                plan: components["schemas"]["PublishPlan"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/ui-session": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** A session token of the built-in interface */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                token: string;
                                expiresAt: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/status": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Whether the assistant can answer */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["AssistantStatus"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/chat": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Ask the assistant; the host's events as lines */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "zadavuId": "example-zadavuId",
                     *       "sessionId": "example-sessionId",
                     *       "message": "示例文字",
                     *       "permissionMode": "示例文字",
                     *       "requestId": "example-requestId"
                     *     }
                     */
                    "application/json": components["schemas"]["ChatRequest"];
                };
            };
            responses: {
                /** @description One JSON event a line. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/x-ndjson": string;
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/host/restart": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Restart the agent host */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                restarted: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/sessions": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List the assistant's sessions of a canvas */
        get: {
            parameters: {
                query: {
                    /** @example example-zadavuId */
                    zadavuId: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            /** @description The agent host's answer, forwarded as it gives it (sessions as {sessions, activeSessionId}, a new or chosen session as {sessionId, activeSessionId}, history as {zadavuId, sessionId, turns, active}); the panel reads it in the spellings the host may use. */
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** Open a new assistant session */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "zadavuId": "example-zadavuId"
                     *     }
                     */
                    "application/json": {
                        zadavuId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            /** @description The agent host's answer, forwarded as it gives it (sessions as {sessions, activeSessionId}, a new or chosen session as {sessionId, activeSessionId}, history as {zadavuId, sessionId, turns, active}); the panel reads it in the spellings the host may use. */
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/sessions/activate": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Make a session the canvas's current one */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "zadavuId": "example-zadavuId",
                     *       "sessionId": "example-sessionId"
                     *     }
                     */
                    "application/json": {
                        zadavuId: string;
                        sessionId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            /** @description The agent host's answer, forwarded as it gives it (sessions as {sessions, activeSessionId}, a new or chosen session as {sessionId, activeSessionId}, history as {zadavuId, sessionId, turns, active}); the panel reads it in the spellings the host may use. */
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/sessions/{sessionId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /** Delete an assistant session */
        delete: {
            parameters: {
                query: {
                    /** @example example-zadavuId */
                    zadavuId: string;
                };
                header?: never;
                path: {
                    sessionId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            /** @description The agent host's answer, forwarded as it gives it (sessions as {sessions, activeSessionId}, a new or chosen session as {sessionId, activeSessionId}, history as {zadavuId, sessionId, turns, active}); the panel reads it in the spellings the host may use. */
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/history": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** A session's history */
        get: {
            parameters: {
                query: {
                    /** @example example-zadavuId */
                    zadavuId: string;
                    sessionId?: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            /** @description The agent host's answer, forwarded as it gives it (sessions as {sessions, activeSessionId}, a new or chosen session as {sessionId, activeSessionId}, history as {zadavuId, sessionId, turns, active}); the panel reads it in the spellings the host may use. */
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/steer": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Add to a running turn */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "zadavuId": "example-zadavuId",
                     *       "sessionId": "example-sessionId",
                     *       "message": "示例文字",
                     *       "requestId": "example-requestId"
                     *     }
                     */
                    "application/json": {
                        zadavuId: string;
                        sessionId: string;
                        message: string;
                        requestId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            /** @description The agent host's answer, forwarded as it gives it (sessions as {sessions, activeSessionId}, a new or chosen session as {sessionId, activeSessionId}, history as {zadavuId, sessionId, turns, active}); the panel reads it in the spellings the host may use. */
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/cancel": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Stop a running turn */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "zadavuId": "example-zadavuId",
                     *       "sessionId": "example-sessionId",
                     *       "requestId": "example-requestId"
                     *     }
                     */
                    "application/json": {
                        zadavuId: string;
                        sessionId: string;
                        requestId: string;
                    } | {
                        zadavuId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            /** @description The agent host's answer, forwarded as it gives it (sessions as {sessions, activeSessionId}, a new or chosen session as {sessionId, activeSessionId}, history as {zadavuId, sessionId, turns, active}); the panel reads it in the spellings the host may use. */
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/turns/{turnId}/undo": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Undo a turn's canvas writes */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    turnId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "zadavuId": "example-zadavuId"
                     *     }
                     */
                    "application/json": {
                        zadavuId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                revision: number;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/turns/{turnId}/proposals/{proposalId}/run": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Whether a proposal may still run */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    turnId: string;
                    proposalId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "zadavuId": "example-zadavuId"
                     *     }
                     */
                    "application/json": {
                        zadavuId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                runnable: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/turns/{turnId}/proposals/{proposalId}/production": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Confirm a production proposal */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    turnId: string;
                    proposalId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "zadavuId": "example-zadavuId",
                     *       "proposalId": "example-proposalId",
                     *       "kind": "示例文字",
                     *       "nodeIds": [
                     *         "example-nodeId"
                     *       ]
                     *     }
                     */
                    "application/json": {
                        continuePlan?: boolean;
                        zadavuId: string;
                        proposalId: string;
                        kind: string;
                        nodeIds: string[];
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                [key: string]: Json;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/turns/{turnId}/script-proposals/{proposalId}/run": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Run a confirmed skill script */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    turnId: string;
                    proposalId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "zadavuId": "example-zadavuId",
                     *       "alwaysAllowSession": false
                     *     }
                     */
                    "application/json": {
                        zadavuId: string;
                        alwaysAllowSession: boolean;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                proposal: {
                                    [key: string]: Json;
                                };
                                result: {
                                    [key: string]: Json;
                                } | null;
                                woken: boolean;
                                continuationMessage: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/continuations": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** A session's pending continuations */
        get: {
            parameters: {
                query: {
                    /** @example example-zadavuId */
                    zadavuId: string;
                    /** @example example-sessionId */
                    sessionId: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["Continuation"][] | null;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/continuations/cancel": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Cancel a session's continuations */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "zadavuId": "example-zadavuId",
                     *       "sessionId": "example-sessionId"
                     *     }
                     */
                    "application/json": {
                        zadavuId: string;
                        sessionId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                cancelled: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/assistant/settings": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The assistant's settings */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skillScriptAutoRun: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        /** Change the assistant's settings */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "skillScriptAutoRun": false
                     *     }
                     */
                    "application/json": {
                        skillScriptAutoRun: boolean;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                skillScriptAutoRun: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/assistant/canvases/{zadavuId}/skill-context": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** A session's pinned skills */
        get: {
            parameters: {
                query: {
                    /** @example example-sessionId */
                    sessionId: string;
                };
                header?: never;
                path: {
                    /** @example example-canvas */
                    zadavuId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            /** @description The agent host's answer, forwarded as it gives it (sessions as {sessions, activeSessionId}, a new or chosen session as {sessionId, activeSessionId}, history as {zadavuId, sessionId, turns, active}); the panel reads it in the spellings the host may use. */
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** Change a session's pinned skills */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    zadavuId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "sessionId": "example-sessionId",
                     *       "action": "示例文字",
                     *       "expectedRevision": 1,
                     *       "requestId": "example-requestId"
                     *     }
                     */
                    "application/json": {
                        sessionId: string;
                        action: string;
                        expectedRevision: number;
                        requestId: string;
                        pins?: components["schemas"]["SkillPin"][];
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            /** @description The agent host's answer, forwarded as it gives it (sessions as {sessions, activeSessionId}, a new or chosen session as {sessionId, activeSessionId}, history as {zadavuId, sessionId, turns, active}); the panel reads it in the spellings the host may use. */
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-node-types": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The node registry's types */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                nodeTypes: components["schemas"]["NodeType"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /**
         * List short-drama projects
         * @description The whole list unless "page" or "pageSize" is given. With a non-blank "assetId" it answers, whole and in the list's form, the projects that link that library asset, archived ones too (none for an asset that is not the owner's).
         */
        get: {
            parameters: {
                query?: {
                    page?: number;
                    pageSize?: number;
                    /** @description A library asset's id. */
                    assetId?: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                projects: components["schemas"]["ProjectSummary"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** Create a project */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "name": "示例"
                     *     }
                     */
                    "application/json": {
                        name: string;
                        description?: string;
                        /** @description Where the project's material comes from, at most 32 characters ("blank" when empty); a project made from a story outline names the outline's task ("story:" and the first 26 characters of its id), so the outline is never made into a second project. */
                        sourceType?: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                project: components["schemas"]["Project"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/duplicate": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Copy a project */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                project: components["schemas"]["Project"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a project with its chapters, assets and shots */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["ProjectDetail"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        /** Delete a project */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                id: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        /** Change a project at its revision */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "revision": 1
                     *     }
                     */
                    "application/json": {
                        revision: number;
                        name?: string;
                        description?: string;
                        status?: string;
                        /** @description The chosen style profile's id; "" with an empty document for none. */
                        stylePresetId?: string;
                        /** @description The chosen style profile's document; its presetId must be stylePresetId. */
                        styleProfileJson?: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                project: components["schemas"]["Project"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/projects/{id}/units": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Add a chapter */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "kind": "示例文字",
                     *       "title": "示例",
                     *       "sourceText": "示例文字"
                     *     }
                     */
                    "application/json": {
                        kind: string;
                        title: string;
                        sourceText: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                unit: components["schemas"]["Unit"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/units/{unitId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a chapter */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    unitId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                unit: components["schemas"]["Unit"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        /** Delete a chapter */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    unitId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                id: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        /** Change a chapter at the project's revision */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    unitId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "revision": 1
                     *     }
                     */
                    "application/json": {
                        revision: number;
                        title?: string;
                        sourceText?: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                unit: components["schemas"]["Unit"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/projects/{id}/core": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a project's own record */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                project: components["schemas"]["Project"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/units/{unitId}/shots": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        /** Replace a chapter's storyboard */
        put: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    unitId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    "application/json": {
                        shots: {
                            [key: string]: Json;
                        }[];
                        expectedShotIds?: string[];
                        expectedRevision: number;
                        sourceTaskId?: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                shots?: components["schemas"]["Shot"][] | null;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/units/reorder": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        /** Put the chapters in a new order */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "unitIds": [
                     *         "example-unitId"
                     *       ]
                     *     }
                     */
                    "application/json": {
                        unitIds: string[];
                        /** @description The project revision the page read. */
                        revision?: number;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                unitIds: string[];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/projects/{id}/units/import": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Import chapters */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "units": [
                     *         {
                     *           "title": "示例",
                     *           "sourceText": "示例文字",
                     *           "kind": "示例文字"
                     *         }
                     *       ]
                     *     }
                     */
                    "application/json": {
                        units: {
                            title: string;
                            sourceText: string;
                            kind: string;
                        }[];
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                units: components["schemas"]["Unit"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/units/{unitId}/workspace": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** A chapter with its shots and tasks */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    unitId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["UnitWorkspace"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/shots": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Add a shot */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "unitId": "example-unitId",
                     *       "title": "示例",
                     *       "revision": {
                     *         "plotDescription": "示例文字"
                     *       }
                     *     }
                     */
                    "application/json": {
                        unitId: string;
                        title: string;
                        revision: {
                            plotDescription: string;
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                shot: components["schemas"]["Shot"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/shots/{shotId}/revisions": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Revise a shot */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    shotId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "plotDescription": "示例文字",
                     *       "expectedRevisionId": "example-expectedRevisionId"
                     *     }
                     */
                    "application/json": {
                        plotDescription: string;
                        expectedRevisionId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                shot: components["schemas"]["Shot"];
                                revision: components["schemas"]["ShotRevision"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/shots/{shotId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /** Delete a shot */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    shotId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                deleted: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/shots/{shotId}/assets": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /**
         * Tie a version of a project asset to a shot
         * @description The version must be one of an asset linked to the shot's project; the role is one of output, keyframe, end_frame, reference, storyboard and start_frame (else "不支持的镜头素材用途"). Tying it again in the same role answers the reference it has.
         */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    shotId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "assetVersionId": "example-assetVersionId",
                     *       "role": "reference"
                     *     }
                     */
                    "application/json": {
                        assetVersionId: string;
                        role: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                reference: components["schemas"]["ShotAssetReference"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/shots/{shotId}/assets/{referenceId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /**
         * Untie an asset from a shot
         * @description A reference the shot does not have is refused with 404 "镜头资产引用不存在".
         */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    shotId: string;
                    referenceId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                unlinked: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/characters": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Add a character */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "name": "示例"
                     *     }
                     */
                    "application/json": {
                        name: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["CharacterDetail"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/characters/{assetId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a character's card */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    assetId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["CharacterDetail"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        /**
         * Change a character's name and definition
         * @description Writes the character's next version: the name and the whole definition as given (a definition left out keeps the current one), its images and voice copied forward.
         */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    assetId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "name": "林夏",
                     *       "definition": {
                     *         "appearance": "短发",
                     *         "clothing": "红色雨衣"
                     *       }
                     *     }
                     */
                    "application/json": {
                        name: string;
                        definition?: {
                            [key: string]: Json;
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["CharacterDetail"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/projects/{id}/characters/{assetId}/representations": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        /** Set a character's pictures */
        put: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    assetId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "representations": [
                     *         {
                     *           "role": "示例文字",
                     *           "resourceId": "example-resourceId"
                     *         }
                     *       ]
                     *     }
                     */
                    "application/json": {
                        representations: {
                            role: string;
                            resourceId: string;
                        }[];
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["CharacterDetail"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/characters/{assetId}/voice": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        /** Bind a character's voice */
        put: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    assetId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /** @example {} */
                    "application/json": {
                        voiceProfileId?: string;
                        sampleResourceId?: string;
                        /** @description How the character's lines are to be voiced. */
                        instructions?: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["CharacterDetail"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        post?: never;
        /** Unbind a character's voice */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    assetId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["CharacterDetail"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/workflows": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Start a chapter's workflow */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "unitId": "example-unitId"
                     *     }
                     */
                    "application/json": {
                        unitId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                workflow: components["schemas"]["Workflow"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/workflow-steps/{stepId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        /** Move a workflow step */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    stepId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "status": "示例文字"
                     *     }
                     */
                    "application/json": {
                        status: string;
                        /** @description The project revision the page read. */
                        revision?: number;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                step: components["schemas"]["WorkflowStep"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/projects/{id}/asset-folders": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Create a project asset folder */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "name": "示例",
                     *       "parentId": "example-parentId"
                     *     }
                     */
                    "application/json": {
                        name: string;
                        parentId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                folder: components["schemas"]["ProjectAssetFolder"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/asset-folders/{folderId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /** Delete a project asset folder */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    folderId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                id: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        /** Rename or move a project asset folder */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    folderId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /** @example {} */
                    "application/json": {
                        name?: string;
                        parentId?: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                folder: components["schemas"]["ProjectAssetFolder"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/projects/{id}/assets": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /**
         * Link a library asset to a project
         * @description The asset joins the project's library under a category (character, prop, environment, material or other; empty keeps the asset's own, refused with "不支持的资产业务分类" when that is none of them) and gets its first version when it has none. An asset linked already is answered as it is.
         */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "assetId": "example-assetId",
                     *       "category": "prop"
                     *     }
                     */
                    "application/json": {
                        assetId: string;
                        category?: string;
                        /** @description A folder of the project's asset tree; absent or empty for the top level. */
                        folderId?: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                asset: components["schemas"]["AssetSummary"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/assets/{assetId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /**
         * Take an asset out of a project
         * @description Refused while a shot of the project uses one of its versions ("素材仍被项目镜头引用，请先解除镜头用途") and, for a character, while a canvas of the project shows its card. The library keeps the asset.
         */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    assetId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                id: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        /** Move a project asset */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    assetId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "folderId": "example-folderId"
                     *     }
                     */
                    "application/json": {
                        folderId: string;
                        /** @description The project revision the page read. */
                        revision?: number;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                asset: components["schemas"]["AssetSummary"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/projects/{id}/assets/{assetId}/versions": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Add a version of a project asset */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    assetId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "note": "示例文字"
                     *     }
                     */
                    "application/json": {
                        note: string;
                        /** @description A ready picture of the user's that the new version holds, for a prop or a scene; a character's pictures are set through its own routes ("角色的新形象请在角色形象中设置"), and a picture that is not the user's ready image is refused ("版本图片不可用"). */
                        resourceId?: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                version: components["schemas"]["AssetVersion"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/asset-candidates": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Store a chapter task's proposals as asset candidates */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    "application/json": {
                        candidates: {
                            unitId?: string;
                            shotId?: string;
                            name: string;
                            category: string;
                            details?: {
                                [key: string]: Json;
                            };
                        }[];
                        source?: string;
                        sourceTaskId?: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                candidates?: components["schemas"]["AssetCandidate"][] | null;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/asset-candidates/{candidateId}/dismiss": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Dismiss a pending asset candidate (kept for the record) */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    candidateId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                candidate: components["schemas"]["AssetCandidate"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/asset-candidates/{candidateId}/confirm": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Confirm an asset candidate */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    candidateId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "assetId": "example-assetId"
                     *     }
                     */
                    "application/json": {
                        assetId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                asset: components["schemas"]["AssetSummary"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/zadavu-links": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Link a canvas to a chapter */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "zadavuId": "example-zadavuId",
                     *       "unitId": "example-unitId"
                     *     }
                     */
                    "application/json": {
                        zadavuId: string;
                        unitId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                link: components["schemas"]["CanvasUnitLink"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/zadavu-links/{zadavuId}/units/{unitId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /** Unlink a canvas from a chapter */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    zadavuId: string;
                    unitId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/canvases/{zadavuId}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /** Take a canvas out of a project */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    zadavuId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/chapter-apply-receipts": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** What chapter applies of tasks wrote */
        get: {
            parameters: {
                query: {
                    /** @example example-taskIds */
                    taskIds: string;
                };
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                receipts: components["schemas"]["ChapterApplyReceipt"][] | null;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/project-folders": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List project folders */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                folders: components["schemas"]["ProjectFolder"][] | null;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** Create a project folder */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "name": "示例",
                     *       "parentId": "example-parentId"
                     *     }
                     */
                    "application/json": {
                        name: string;
                        parentId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                folder: components["schemas"]["ProjectFolder"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/folder": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        /** Move a project to a folder */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "folderId": "example-folderId"
                     *     }
                     */
                    "application/json": {
                        folderId: string;
                        /** @description The project revision the page read. */
                        revision?: number;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                id: string;
                                folderId: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/projects/{id}/overview": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** A project's progress */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["ProjectOverview"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/projects/{id}/canvases/{zadavuId}/production-context": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Where a canvas result belongs */
        get: {
            parameters: {
                query: {
                    /** @example example-unitId */
                    unitId: string;
                    /** @example example-shotId */
                    shotId: string;
                    /** @example example-stepKey */
                    stepKey: string;
                };
                header?: never;
                path: {
                    id: string;
                    zadavuId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                context: components["schemas"]["ProductionContext"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** File a canvas task's result as a shot's stage result */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                    zadavuId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "unitId": "example-unitId",
                     *       "shotId": "example-shotId",
                     *       "shotRevisionId": "example-shotRevisionId",
                     *       "stepKey": "示例文字",
                     *       "taskId": "example-taskId"
                     *     }
                     */
                    "application/json": {
                        unitId: string;
                        shotId: string;
                        shotRevisionId: string;
                        stepKey: string;
                        taskId: string;
                        resourceId?: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                context: components["schemas"]["ProductionContext"];
                                step: components["schemas"]["WorkflowStep"];
                                taskId: string;
                                resourceId: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/voice-profiles": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List voice profiles */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                profiles: components["schemas"]["VoiceProfile"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-workflow-operations": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The operations a workflow step may use on this machine */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                operations: components["schemas"]["Operation"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-workflows/validate": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Check a workflow definition */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "definition": {
                     *         "version": 1,
                     *         "nodes": [
                     *           {
                     *             "id": "example-id",
                     *             "title": "示例",
                     *             "mediaType": "示例文字",
                     *             "role": "示例文字"
                     *           }
                     *         ],
                     *         "edges": [
                     *           {}
                     *         ],
                     *         "outputNodeIds": [
                     *           "example-outputNodeId"
                     *         ]
                     *       },
                     *       "templateId": "example-templateId",
                     *       "templateRevision": 1
                     *     }
                     */
                    "application/json": {
                        definition: components["schemas"]["WorkflowDefinition"];
                        templateId: string;
                        templateRevision: number;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                valid: boolean;
                                definition: components["schemas"]["WorkflowDefinition"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-workflows": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List workflow templates */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                workflows: components["schemas"]["WorkflowTemplate"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** Create a workflow template */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "name": "示例工作流",
                     *       "description": "",
                     *       "definition": {
                     *         "version": 1,
                     *         "nodes": [
                     *           {
                     *             "id": "n1",
                     *             "title": "参考图",
                     *             "mediaType": "image",
                     *             "role": "input"
                     *           }
                     *         ],
                     *         "edges": [],
                     *         "outputNodeIds": [
                     *           "n1"
                     *         ]
                     *       }
                     *     }
                     */
                    "application/json": {
                        name: string;
                        description: string;
                        definition: components["schemas"]["WorkflowDefinition"];
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["WorkflowTemplate"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-workflows/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        /**
         * Save a workflow template as its next revision
         * @description Refused 409 "conflict" when expectedRevision is not the stored revision; a refusal about one step names it in details.nodeId.
         */
        put: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "name": "示例工作流",
                     *       "description": "",
                     *       "definition": {
                     *         "version": 1,
                     *         "nodes": [
                     *           {
                     *             "id": "n1",
                     *             "title": "参考图",
                     *             "mediaType": "image",
                     *             "role": "input"
                     *           }
                     *         ],
                     *         "edges": [],
                     *         "outputNodeIds": [
                     *           "n1"
                     *         ]
                     *       },
                     *       "expectedRevision": 1
                     *     }
                     */
                    "application/json": {
                        name: string;
                        description: string;
                        definition: components["schemas"]["WorkflowDefinition"];
                        expectedRevision: number;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["WorkflowTemplate"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        post?: never;
        /** Delete a workflow template with all its revisions (its runs stay) */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                id: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-workflows/{id}/editor": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** A workflow template with the operations it may use */
        get: {
            parameters: {
                query?: {
                    /** @description A stored revision (1 or more); the current one when absent */
                    revision?: number;
                };
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                workflow: components["schemas"]["WorkflowTemplate"];
                                operations: components["schemas"]["Operation"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-workflows/{id}/runs": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List a template's runs */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                runs: components["schemas"]["WorkflowRun"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** Start a workflow run */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "templateRevision": 1,
                     *       "clientOperationId": "example-clientOperationId",
                     *       "inputs": {}
                     *     }
                     */
                    "application/json": {
                        templateRevision: number;
                        clientOperationId: string;
                        inputs: {
                            [key: string]: {
                                [key: string]: Json;
                            };
                        };
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["WorkflowRun"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-workflow-runs/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Read a workflow run */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["WorkflowRun"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-workflow-runs/{id}/cancel": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Cancel a workflow run */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["WorkflowRun"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-workflow-runs/{id}/retry": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Retry a failed step's candidate */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["WorkflowRun"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-workflow-runs/{id}/select-image": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Choose a step's candidate */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "nodeId": "step-1",
                     *       "resourceId": "example-resource"
                     *     }
                     */
                    "application/json": {
                        nodeId: string;
                        resourceId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["WorkflowRun"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zadavu-workflow-runs/{id}/regenerate": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Generate a step again */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "nodeId": "step-1"
                     *     }
                     */
                    "application/json": {
                        nodeId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["WorkflowRun"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zolvex/connection": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The managed account connection */
        get: {
            parameters: {
                query?: {
                    refresh?: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["ConnectionSummary"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zolvex/connection/start": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Start connecting the managed account */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["ConnectionSummary"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zolvex/connection/cancel": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Stop connecting */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["ConnectionSummary"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zolvex/connection/disconnect": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Disconnect the managed account */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["ConnectionSummary"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zolvex/connection/sync": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Read the managed account again */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["ConnectionSummary"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zolvex/connection/open-wallet": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Open the wallet in the browser */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                opened: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zolvex/connection/topup/info": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The top-up offer */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["TopUpInfo"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zolvex/connection/topup/checkout": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Start a top-up payment */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "paymentMethod": "alipay",
                     *       "amount": 10
                     *     }
                     */
                    "application/json": {
                        paymentMethod: string;
                        amount?: number;
                        amountUsd?: string;
                        tradeNo?: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["Checkout"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/zolvex/connection/topup/reconcile": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Settle a top-up payment */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "tradeNo": "示例文字"
                     *     }
                     */
                    "application/json": {
                        tradeNo: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["Reconcile"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/settings/model-config": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The provider configuration with every credential masked */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["ModelConfigRead"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/workspace/model-config/routes": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Route health of the logical models */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                models: components["schemas"]["RouteHealthModel"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/workspace/model-config/capability": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** The capability document of a drafted channel model */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "capability": "image",
                     *       "model": "gpt-image-1"
                     *     }
                     */
                    "application/json": components["schemas"]["CapabilityDraft"];
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                capabilityConfig: {
                                    [key: string]: Json;
                                };
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/ai/models": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** List the models a channel offers */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "baseUrl": "http://127.0.0.1:9/v1",
                     *       "apiKey": "sk-example",
                     *       "apiFormat": "openai"
                     *     }
                     */
                    "application/json": {
                        [key: string]: Json;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                models: components["schemas"]["CatalogItem"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/ai/request-urls": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** The request addresses of a channel's address */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "baseUrl": "示例文字",
                     *       "apiFormat": "示例文字",
                     *       "protocols": [
                     *         "示例文字"
                     *       ]
                     *     }
                     */
                    "application/json": {
                        baseUrl: string;
                        apiFormat: string;
                        protocols: string[];
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                catalog: string;
                                text: {
                                    [key: string]: string;
                                };
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/settings/prompt-templates": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** The prompt templates with my customisations */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                preferences: components["schemas"]["PromptPreference"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/settings/prompt-templates/{operation}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /** Reset a prompt template */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    operation: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                [key: string]: Json;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        /** Customise a prompt template */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    /** @example storyboard_plan */
                    operation: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "mode": "append",
                     *       "content": "镜头保持冷色调"
                     *     }
                     */
                    "application/json": {
                        mode: string;
                        content: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                customization: {
                                    [key: string]: Json;
                                };
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/style-profiles": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List style profiles */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                profiles: components["schemas"]["StyleProfile"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** Create a style profile */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "profileJson": "{\"name\":\"冷色雨夜\"}"
                     *     }
                     */
                    "application/json": {
                        profileJson: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                profile: components["schemas"]["StyleProfile"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/style-profiles/{id}/favorite": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        /** Mark a style profile as a favourite or not */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "favorite": true
                     *     }
                     */
                    "application/json": {
                        favorite: boolean;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                id: string;
                                favorite: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/style-profiles/{id}/use": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Mark a style profile as used */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                id: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/style-profiles/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /** Delete a style profile */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                [key: string]: Json;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        /** Change a style profile's document */
        patch: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "profileJson": "{\"title\":\"冷色雨夜\"}"
                     *     }
                     */
                    "application/json": {
                        profileJson: string;
                    };
                };
            };
            responses: {
                /** @description Done; the profile with its next revision. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                profile: components["schemas"]["StyleProfile"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        trace?: never;
    };
    "/diagnostics/environment": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** The environment check */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /** @example {} */
                    "application/json": {
                        /** @description Repair what can be repaired. */
                        repair?: boolean;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["EnvironmentReport"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/diagnostics/preview": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** What a diagnostic bundle would hold */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "description": "生成卡住了",
                     *       "runtime": {
                     *         "browser": "Chromium"
                     *       }
                     *     }
                     */
                    "application/json": components["schemas"]["DiagnosticsRequest"];
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                [key: string]: Json;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/diagnostics/export": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Export a diagnostic bundle */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "runtime": {
                     *         "browser": "Chromium"
                     *       }
                     *     }
                     */
                    "application/json": components["schemas"]["DiagnosticsRequest"];
                };
            };
            responses: {
                /** @description The archive. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/zip": string;
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/agent-clients": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Registered outside clients */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["AgentClientList"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** Register an outside client */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "kind": "示例文字",
                     *       "label": "示例文字",
                     *       "mode": "示例文字",
                     *       "approvalMode": "示例文字"
                     *     }
                     */
                    "application/json": {
                        kind: string;
                        label: string;
                        mode: string;
                        approvalMode: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["NewClient"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/agent-clients/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /** Revoke an outside client */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                revoked: boolean;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/agent-clients/integrations": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Connect an agent program */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "kind": "codex"
                     *     }
                     */
                    "application/json": {
                        kind: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                integration: components["schemas"]["Integration"];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/agent-clients/integrations/{kind}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /** Disconnect an agent program */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    kind: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                integration: components["schemas"]["Integration"];
                                warning?: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/ops/orders": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Outside clients' generation orders */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                orders: components["schemas"]["GenerationOrder"][] | null;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/ops/orders/{proposalId}/approve": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Approve a generation order */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    proposalId: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                status?: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/agent-clients/activity": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Outside clients' recent calls */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["AgentCall"][] | null;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/ops/external-writes": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Outside clients' canvas writes */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                writes: components["schemas"]["OutsideWrite"][] | null;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/ops/external-writes/{opId}/undo": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Undo an outside client's canvas write */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    opId: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "zadavuId": "example-zadavuId"
                     *     }
                     */
                    "application/json": {
                        zadavuId: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** List installed plug-ins */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["PluginList"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        /** Install a plug-in archive */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    "multipart/form-data": {
                        /** Format: binary */
                        file: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/market/curated": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Curated plug-ins of the registry */
        get: {
            parameters: {
                query?: {
                    registry?: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                items: components["schemas"]["MarketItem"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/market/search": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Search the plug-in registry */
        get: {
            parameters: {
                query?: {
                    q?: string;
                    registry?: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                items: components["schemas"]["MarketItem"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/market/readme": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** A plug-in's README */
        get: {
            parameters: {
                query: {
                    /** @example example-id */
                    id: string;
                    registry?: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                readme: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/updates": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Plug-ins with a newer version */
        get: {
            parameters: {
                query?: {
                    registry?: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                updates: components["schemas"]["PluginUpdate"][];
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/install": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Install a plug-in from a source */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "source": "示例文字",
                     *       "registry": "示例文字"
                     *     }
                     */
                    "application/json": {
                        source: string;
                        registry: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/registry/recover": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Bring the plug-ins back after a damaged setting */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /** @example {} */
                    "application/json": Record<string, never>;
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: {
                                notice: string;
                            };
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/{id}/update": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Update a plug-in */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "registry": "示例文字"
                     *     }
                     */
                    "application/json": {
                        registry: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/{id}/enable": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Turn a plug-in on for the platform */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/{id}/disable": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Turn a plug-in off for the platform */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/{id}/activation": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        /** Turn a plug-in on or off for me */
        put: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "enabled": false
                     *     }
                     */
                    "application/json": {
                        enabled: boolean;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        /** Remove a plug-in */
        delete: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: Json;
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/partners": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** Partner plug-ins */
        get: {
            parameters: {
                query?: {
                    registry?: string;
                };
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["PartnerCatalogue"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/partners/sync": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** Install or update the partner plug-ins */
        post: {
            parameters: {
                query?: never;
                header?: never;
                path?: never;
                cookie?: never;
            };
            requestBody: {
                content: {
                    /**
                     * @example {
                     *       "registry": "示例文字"
                     *     }
                     */
                    "application/json": {
                        registry: string;
                    };
                };
            };
            responses: {
                /** @description Done. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/json": components["schemas"]["Ok"] & {
                            data: components["schemas"]["PartnerCatalogue"];
                        };
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/plugins/partners/{id}/icon": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** A partner's cached logo */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    id: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description The bytes. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/octet-stream": string;
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/public/appearance/assets/{slot}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** An appearance file (a logo, an icon) */
        get: {
            parameters: {
                query?: never;
                header?: never;
                path: {
                    slot: string;
                };
                cookie?: never;
            };
            requestBody?: never;
            responses: {
                /** @description The bytes. */
                200: {
                    headers: {
                        [name: string]: unknown;
                    };
                    content: {
                        "application/octet-stream": string;
                    };
                };
                default: components["responses"]["Failure"];
            };
        };
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
}
export type webhooks = Record<string, never>;
export interface components {
    schemas: {
        /** @description The envelope of every answer: code 0 and the route's data (described per route). */
        Ok: {
            /** @enum {integer} */
            code: 0;
            msg?: string;
        };
        Failure: {
            code: number;
            data?: Json;
            msg: string;
            reason?: string;
            details?: {
                [key: string]: Json;
            };
        };
        CanvasFolder: {
            id: string;
            name: string;
        };
        /** @description A canvas written as one archive with the media it uses, stored as a resource of the workspace; the operation id makes a repeat answer the same file. */
        CanvasArchive: {
            resourceId: string;
            fileName: string;
            bytes: number;
        };
        CanvasSummary: {
            id: string;
            title: string;
            revision: number;
            folderId?: string;
            updatedAt?: string;
        };
        CanvasDocument: {
            id: string;
            title: string;
            revision: number;
            nodes: Json[];
            connections: Json[];
        } & {
            [key: string]: Json;
        };
        /** @description One stored version of a canvas in its history. */
        CanvasSnapshot: {
            id: string;
            revision: number;
            title?: string;
            nodeCount?: number;
            connectionCount?: number;
            reason?: string;
            createdAt?: string;
        };
        AssetFolder: {
            id: string;
            name: string;
        };
        Asset: {
            id: string;
            kind: string;
            title: string;
            folderId?: string;
            category?: string;
            data: {
                storageKey?: string;
                dataUrl?: string;
                url?: string;
                width?: number;
                height?: number;
                mimeType?: string;
            };
        };
        /** @description One page of the library with the side counts; the counts are over the library as a whole, not the page's filter. */
        AssetPage: {
            assets: components["schemas"]["Asset"][];
            kindCounts?: {
                [key: string]: number;
            } | null;
            categoryCounts?: {
                [key: string]: number;
            } | null;
            /** @description Assets outside any folder count under the empty key. */
            folderCounts?: {
                [key: string]: number;
            } | null;
            /** @description By project key: the document's project name, else "已关联项目" or "未关联项目". */
            projectCounts?: {
                [key: string]: number;
            } | null;
            generatedKindCounts?: {
                [key: string]: number;
            } | null;
            favoriteTotal?: number;
            /** @description Assets changed in the last 30 days. */
            recentTotal?: number;
            generatedTotal?: number;
            page: number;
            pageSize: number;
            /** @description The assets that match the whole filter. */
            total: number;
            hasMore: boolean;
        };
        StoredResource: {
            id: string;
            kind: string;
            mimeType: string;
            size: number;
            width?: number;
            height?: number;
            durationMs?: number;
            playbackStatus?: string;
        };
        /** @description What the local derivations of a video answer: new stored files, not yet assets of the library. */
        ExtractedFrames: {
            frames: {
                timeMs: number;
                resource: components["schemas"]["StoredResource"];
            }[];
            failures?: {
                timeMs: number;
                reason: string;
            }[];
            durationMs?: number;
        };
        SeparatedAudio: {
            audio: components["schemas"]["StoredResource"];
            mutedVideo: components["schemas"]["StoredResource"];
            durationMs?: number;
        };
        MediaTicket: {
            path: string;
        };
        /** @description A task as the task routes present it (list rows and single reads share these keys); the failure text in "error" is already the classified one. */
        TaskView: {
            id: string;
            projectId?: string;
            type: string;
            status: string;
            stage: string;
            progress: number;
            prompt?: string;
            operation?: string;
            model?: string;
            /** @description Whose service ran the task: "zolvex" for the managed account's. */
            provider?: string;
            error?: string;
            errorCode?: string;
            clientContext?: {
                nodeId?: string;
                domainProjectId?: string;
                chapterId?: string;
                /** @description A chapter's task: "characters" (its assets extracted) or "storyboard". */
                chapterOperation?: string;
            };
            /** @description Single reads carry the public input instead of the client context. */
            inputJson?: string;
            /** @description What the backend concludes of the task: its phase, whether a new generation may start ("allowed"), needs the user's confirmation ("confirm") or must wait ("blocked"), and why. */
            outcome?: {
                phase?: string;
                regenerate?: string;
                reason?: string;
                /** @description Until when the user may send again, under its key, a create the managed service never answered (only then present). */
                resendUntil?: string;
            };
            /** @description Single reads of a text task that ended early: the text streamed so far. */
            textDraft?: string;
            resultState?: string;
            createdAt?: string;
            outputs?: {
                resourceId?: string;
                mediaType?: string;
            }[];
        };
        /** @description One line of a task's log: its level ("info", "warn", "error"), its text as it may be shown ("summary"; the stored message and payload are not given to the page) and when it was written. */
        TaskLogLine: {
            id: string;
            level: string;
            summary?: string;
            message?: string;
            createdAt?: string;
        };
        /** @description A canvas's drawing boards, stored beside it with a revision of their own: a scene of the Excalidraw engine kept as given, and the shape count. */
        DrawingDocument: {
            drawingId: string;
            engine: string;
            revision: number;
            snapshot?: Json;
            shapeCount: number;
        };
        /** @description The transcription a new one would use: the whisper-compatible server of ZADAVU_WHISPER_BASE_URL, the managed account's cloud model with its price where the account prices it, or none with what to set. */
        TranscriptionService: {
            /** @enum {string} */
            service: "local" | "cloud" | "none";
            model?: string;
            modelName?: string;
            price?: {
                label: string;
                text: string;
            };
            message?: string;
        };
        RenderPlan: {
            version: number;
            output: {
                width: number;
                height: number;
                fps: number;
                sampleRate: number;
                burnSubtitles: boolean;
            };
            durationMs: number;
            segments: components["schemas"]["PlanSegment"][];
            audio: components["schemas"]["PlanAudio"][];
            subtitles: {
                clipId: string;
                startMs: number;
                durationMs: number;
                text: string;
            }[];
        };
        /** @description The timeline's plan, render and transcription (the backend compiles the timeline as the document stores it). */
        PlanSegment: {
            /** @enum {string} */
            kind: "video" | "gap" | "image";
            clipId?: string;
            sourceId?: string;
            startMs: number;
            durationMs: number;
            hasAudio?: boolean;
        };
        PlanAudio: {
            clipId: string;
            sourceId: string;
            startMs: number;
            durationMs: number;
            volume: number;
            fadeInMs?: number;
            fadeOutMs?: number;
            muted?: boolean;
        };
        SourceFacts: {
            id: string;
            kind?: string;
            durationMs?: number;
        };
        /** @description A task as its single read gives it, with the stored result. */
        TaskRecord: {
            resultJson?: string;
            id: string;
            projectId?: string;
            type: string;
            status: string;
            stage: string;
            progress: number;
            prompt?: string;
            operation?: string;
            model?: string;
            error?: string;
            errorCode?: string;
            clientContext?: {
                nodeId?: string;
                domainProjectId?: string;
                chapterId?: string;
                /** @description A chapter's task: "characters" (its assets extracted) or "storyboard". */
                chapterOperation?: string;
            };
            /** @description Single reads carry the public input instead of the client context. */
            inputJson?: string;
            /** @description What the backend concludes of the task: its phase, whether a new generation may start ("allowed"), needs the user's confirmation ("confirm") or must wait ("blocked"), and why. */
            outcome?: {
                phase?: string;
                regenerate?: string;
                reason?: string;
                /** @description Until when the user may send again, under its key, a create the managed service never answered (only then present). */
                resendUntil?: string;
            };
            /** @description Single reads of a text task that ended early: the text streamed so far. */
            textDraft?: string;
            resultState?: string;
            createdAt?: string;
            outputs?: {
                resourceId?: string;
                mediaType?: string;
            }[];
        };
        /** @description The managed service's upscale: its modes (the service's own, or the built-in ones when it cannot be asked), the price of one source, and the task of a confirmed one. Each request names one library resource. */
        UpscaleMode: {
            mediaType: string;
            mode: string;
            models: string[];
            modelOptions?: {
                id: string;
                label: string;
                billingMode?: string;
                billingSummary?: string;
            }[];
            scales: number[];
            outputFormats: string[];
            fixedScale?: number;
        };
        UpscaleEstimate: {
            mediaType: string;
            source: {
                width: number;
                height: number;
                durationMs: number;
            };
            output: {
                width: number;
                height: number;
                durationMs: number;
            };
            reservation: number;
            currency: string;
            billingMode?: string;
        };
        /** @description One upscale of a library resource. */
        UpscaleRequest: {
            resourceId: string;
            channelId: string;
            mode: string;
            model: string;
            scale: number;
            outputFormat?: string;
            enhancementStrength?: string;
            /** @description The page's id of the confirmation; a repeat answers the first task. */
            clientOperationId?: string;
            projectId?: string;
            nodeId?: string;
        };
        /** @description One priced target of the quote route, as the route answers it. */
        PriceEstimate: {
            amount: (string | number) | null;
            text: string;
            basis?: string;
        };
        EstimateTarget: {
            modelKey: string;
            kind: string;
            parameters: {
                [key: string]: string;
            };
            referenceImages?: number;
            referenceVideos?: number;
            text?: string;
        };
        ConversationRecord: {
            id: string;
            revision: number;
            updatedAt: string;
            deleted?: boolean;
            document?: components["schemas"]["ConversationDocument"];
        };
        /** @description Creation conversations: one document per conversation, saved whole at the revision it was read; a tombstone's id stays listed under "deletedIds". */
        ConversationDocument: {
            id: string;
            title: string;
            messages: Json[];
        } & {
            [key: string]: Json;
        };
        /** @description Creation runs: a supervised plan on one canvas, driven by one page instance at a time through its execution lease. */
        CreationRun: {
            id: string;
            zadavuId?: string;
            revision: number;
            executionEpoch: number;
            executionOwner: string;
            leaseExpiresAt?: string;
            status: string;
            approvedProposalVersion?: number;
            approvedProposalHash?: string;
            state?: {
                [key: string]: Json;
            } | null;
            createdAt?: string;
            updatedAt: string;
        };
        CreationSubmission: {
            id: string;
            runId: string;
            itemKey: string;
            requestHash?: string;
            approvedAt?: string;
            revokedAt?: string;
            taskId?: string;
            execution?: {
                model?: string;
                configHash?: string;
                options?: {
                    [key: string]: Json;
                };
            };
        };
        CreationRunDetail: {
            run: components["schemas"]["CreationRun"];
            submissions: components["schemas"]["CreationSubmission"][];
        };
        /** @description One canvas operation of a creation proposal: a node added or updated, two nodes joined, or a selection. */
        CreationCanvasOp: {
            /** @enum {string} */
            type: "add_node" | "update_node" | "connect_nodes" | "select_nodes";
            id?: string;
            nodeType?: string;
            title?: string;
            position?: {
                x: number;
                y: number;
            };
            x?: number;
            y?: number;
            width?: number;
            height?: number;
            metadata?: {
                [key: string]: Json;
            };
            patch?: {
                [key: string]: Json;
            };
            fromNodeId?: string;
            toNodeId?: string;
            fromHandleId?: string;
            toHandleId?: string;
            ids?: string[];
        };
        /** @description The task one creation item starts, quoted before it is approved and admitted as it was quoted. */
        CreationTaskRequest: {
            projectId?: string;
            type: string;
            operation?: string;
            prompt: string;
            provider?: string;
            model: string;
            logicalModelId?: string;
            input: {
                [key: string]: Json;
            };
        };
        CreationGuard: {
            owner: string;
            executionEpoch: number;
        };
        EagleLibrary: {
            applicationVersion: string;
            libraryName: string;
            folders: components["schemas"]["EagleFolder"][];
        };
        EagleFolder: {
            id: string;
            name: string;
            parentId?: string;
        };
        EagleItem: {
            id: string;
            name: string;
            size: number;
            extension: string;
            tags: string[];
            folderIds: string[];
            width?: number;
            height?: number;
            deleted: boolean;
        };
        Appearance: {
            brandName: string;
            logoUrl: string;
            darkLogoUrl: string;
            footerCopyright: string;
            seoTitle: string;
            activeSkin?: {
                id: string;
                tokens: components["schemas"]["SkinTokens"];
            };
        };
        /** @description The workspace's public appearance: the active skin's tokens become CSS variables ("--zx-<token>") for light and dark, beside the brand. */
        SkinTokens: {
            light: {
                [key: string]: string;
            };
            dark: {
                [key: string]: string;
            };
            components: {
                [key: string]: string | number;
            };
        };
        SkillList: {
            skills: components["schemas"]["Skill"][] | null;
            totalCount: number;
            hasMore: boolean;
            page: number;
            pageSize: number;
            categories: components["schemas"]["SkillCategory"][] | null;
        };
        Skill: {
            skillId: string;
            skillName: string;
            description: string;
            instruction?: string;
            versionId: string;
            version: string;
            contentHash: string;
            fileCount: number;
            totalBytes: number;
            sourceType: string;
            sourceUrl: string;
            sourceRef: string;
            sourceCommit: string;
            sourceSubdir: string;
            /** @description A GitHub skill's last check: synced or failed. */
            syncStatus: string;
            /** @description Why the last check failed; absent after a good one. */
            syncError?: string;
            autoUpdate: boolean;
            lastCheckedAt?: string;
            lastSyncedAt?: string;
            markdownUrl: string;
            showcaseMedia: components["schemas"]["SkillShowcase"][];
            tag: string;
            isPrivate: boolean;
            likeCount: number;
            isLike: boolean;
            addedCount: number;
            isAdded: boolean;
            isOwner: boolean;
            extraInfo?: string;
            createdAt?: string;
            updatedAt: string;
            effectiveUser: {
                name: string;
                avatarUrl: string;
                uid: string;
            };
            /** @description A market skill's current version: whether its release was checked against a configured signing key (absent for other sources). */
            marketSigned?: boolean;
            /** @description Only on the answer of a market install that made an older release current over a newer one: the release it replaced. */
            replacedNewerRelease?: {
                releaseId: string;
                version: string;
            };
        };
        /** @description A skill's listing as the create and edit routes take it, checked in this order: name 1-80 characters, description 1-1024, instruction (required for a Markdown skill), tag, markdownUrl, extraInfo at most 2000 characters, at most 8 showcase entries. */
        SkillMutation: {
            skillName: string;
            description: string;
            /** @description The SKILL.md text. */
            instruction: string;
            /** @description One of the five categories (drama, ecommerce, creative, social, others); any other is refused with "请选择有效的技能分类". */
            tag: string;
            isPrivate: boolean;
            /** @description Empty, or an http(s) address. */
            markdownUrl?: string;
            showcaseMedia?: components["schemas"]["SkillShowcase"][];
            /** @description Free extra data as JSON text, at most 2000 characters; a skill drafted by the model names the draft's task ("draftTaskId"), so the draft is never made into a second skill. */
            extraInfo?: string;
        };
        SkillShowcase: {
            /** @description image or video */
            type: string;
            showcaseUri: string;
            showcaseUrl: string;
        };
        SkillSearchHit: {
            path: string;
            /** @description 1 for the first line. */
            line: number;
            snippet: string;
        };
        SkillCategory: {
            value: string;
            label: string;
        };
        SkillFile: {
            path: string;
            kind: string;
            mimeType: string;
            size: number;
            sha256: string;
        };
        SkillFileContent: {
            file: components["schemas"]["SkillFile"];
            content: string;
            binary: boolean;
        };
        MarketSearchResult: {
            items: components["schemas"]["MarketSearchItem"][] | null;
            total: number;
            page: number;
            pageSize: number;
        };
        MarketSearchItem: {
            kind: string;
            skillId: string;
            releaseId: string;
            versionLabel: string;
            name: string;
            description: string;
            author: string;
            license: string;
            sourceUrl: string;
            requirements: string[] | null;
            compatibility: components["schemas"]["Compatibility"];
            verification: string;
        };
        Compatibility: {
            status: string;
            reasons: string[] | null;
        };
        MarketRelease: {
            skillId: string;
            releaseId: string;
            name: string;
            description: string;
            license: string;
            sourceUrl: string;
            versionLabel: string;
            requirements: string[] | null;
            requirementNotes?: string;
            minClientVersion?: string;
            tags?: string[];
            author: string;
            contentHash: string;
            archiveSha256: string;
            archiveBytes: number;
            files: components["schemas"]["ReleaseFile"][] | null;
            publishedAt: string;
            signature?: string;
            attestation?: {
                algorithm: string;
                keyId: string;
            };
            compatibility?: components["schemas"]["Compatibility"];
        };
        ReleaseFile: {
            path: string;
            sha256: string;
            size: number;
            mimeType: string;
        };
        FileChunk: {
            file: components["schemas"]["ReleaseFile"];
            encoding: string;
            content: string;
            offset: number;
            nextOffset: number;
            eof: boolean;
        };
        SkillVersion: {
            id: string;
            skillId: string;
            versionLabel: string;
            contentHash: string;
            fileCount: number;
            totalBytes: number;
            sourceCommit: string;
            createdAt: string;
        };
        /** @description ---- market sign-in, publishing and the public directory ---- A started sign-in carries the user code and where to enter it; a poll says whether the user is connected and, while the market waits, why. */
        MarketAuthStatus: {
            userCode?: string;
            verificationUrl?: string;
            expiresIn?: number;
            interval?: number;
            connected?: boolean;
            pending?: boolean;
            reason?: string;
            websiteUrl: string;
        };
        PublicSearchResult: {
            items: components["schemas"]["PublicSkill"][] | null;
            total: number;
            fallback?: boolean;
            notice?: string;
        };
        PublicSkill: {
            id: string;
            source: string;
            skillId: string;
            name: string;
            installs: number;
            isOfficial?: boolean;
            description?: string;
            sourceUrl: string;
        };
        PublishPlan: {
            publicationTarget: string;
            marketSkillId?: string;
            reviewReason?: string;
            instruction: string;
            planId: string;
            skillId: string;
            versionId: string;
            contentHash: string;
            archiveSha256: string;
            metadata: components["schemas"]["PublishMetadata"];
            files: components["schemas"]["PublishFile"][] | null;
            status: string;
            submissionId?: string;
            revision?: number;
            preview?: components["schemas"]["PublishPreview"];
            createdAt: string;
        };
        PublishMetadata: {
            skillId?: string;
            name: string;
            description: string;
            license: string;
            sourceUrl: string;
            versionLabel: string;
            requirements: string[] | null;
            requirementNotes?: string;
        };
        PublishFile: {
            path: string;
            sha256: string;
            size: number;
            mimeType: string;
        };
        PublishPreview: {
            author: string;
            submissionId: string;
            revision: number;
            previewDigest: string;
            files: components["schemas"]["PublishFile"][] | null;
            metadata: components["schemas"]["PublishMetadata"];
            warnings: string[] | null;
        };
        PrepareRequest: {
            skillId?: string;
            planId?: string;
            publicationTarget: string;
            marketSkillId?: string;
            metadata: {
                skillId?: string;
                name?: string;
                description?: string;
                license?: string;
                sourceUrl?: string;
                versionLabel?: string;
                requirements?: string[] | null;
                requirementNotes?: string;
            };
        };
        /** @description A follow-up turn the assistant starts by itself once a confirmed generation's tasks have ended: "waiting" for them, then "claimed" and "running"; only those three are listed. */
        Continuation: {
            id: string;
            proposalId: string;
            sourceTurnId: string;
            state: string;
            taskIds: string[];
            nodeIds: string[];
            message: string;
        };
        SkillPin: {
            skillId: string;
            versionId: string;
            contentHash: string;
            skillName?: string;
            version?: string;
        };
        /** @description The node types of the workspace as its node registry serves them: each type's label and the rule of which joins it takes. The page holds no rule of its own; a type the registry does not know takes no join. */
        NodeType: {
            type: string;
            label: string;
            inputKind: string;
            canSource: boolean;
            canTarget: boolean;
            acceptedInputKinds: string[];
            rejectedInputKinds: string[];
            maxInputCount: number;
            /** @description What a new node of the type is made with. */
            defaultWidth?: number;
            defaultHeight?: number;
            newNodeMetadata?: {
                [key: string]: Json;
            };
            /** @description The draft fields its node keeps under "metadata", in the registry's order. */
            draftFields?: components["schemas"]["DraftField"][];
            /** @description For each type whose output this one refuses, the registry's text. */
            refusedSources?: {
                [key: string]: string;
            };
        };
        DraftField: {
            key: string;
            path: string;
            kind: string;
            label: string;
        };
        ProjectSummary: {
            project: components["schemas"]["Project"];
            zadavuCount: number;
            assetCount: number;
            unitCount: number;
            completedUnitCount: number;
        };
        Project: {
            id: string;
            name: string;
            description: string;
            sourceType?: string;
            status: string;
            revision: number;
            folderId?: string;
            updatedAt?: string;
            stylePresetId?: string;
            /** @description The project's style as a style profile document (JSON); empty without one. */
            styleProfileJson?: string;
        };
        ProjectDetail: {
            project: components["schemas"]["Project"];
            units: components["schemas"]["Unit"][];
            assets: components["schemas"]["AssetSummary"][];
            shots: components["schemas"]["Shot"][];
            workflows: components["schemas"]["Workflow"][] | null;
            zadavuUnitLinks: components["schemas"]["CanvasUnitLink"][] | null;
            /** @description The canvases that belong to the project, linked to a chapter or not. */
            canvases: {
                id: string;
                title: string;
                revision: number;
            }[] | null;
            assetFolders: components["schemas"]["ProjectAssetFolder"][] | null;
            assetCandidates: components["schemas"]["AssetCandidate"][] | null;
            shotRevisions?: components["schemas"]["ShotRevision"][] | null;
            shotArtifacts?: components["schemas"]["ShotArtifact"][] | null;
        };
        Unit: {
            id: string;
            projectId: string;
            kind: string;
            title: string;
            sourceText: string;
            wordCount: number;
            status: string;
            position: number;
        };
        AssetSummary: {
            id: string;
            title: string;
            category: string;
            mediaType: string;
            status?: string;
            versionCount?: number;
            primaryVersionId?: string;
            /** @description Empty for an asset outside any folder. */
            folderId?: string;
            source?: string;
            /** @description The shot a workflow output was made for. */
            shotId?: string;
            character?: components["schemas"]["CharacterCard"];
        };
        CharacterCard: {
            versionId: string;
            version: number;
            definition: {
                [key: string]: Json;
            };
            representations: {
                id: string;
                resourceId: string;
                mediaType: string;
                role: string;
            }[];
            voice?: {
                profile: components["schemas"]["VoiceProfile"];
                instructions: string;
            };
            visualStatus: string;
            voiceStatus: string;
        };
        VoiceProfile: {
            id: string;
            name: string;
            provider: string;
            voiceKey: string;
            language: string;
            status: string;
            sampleResourceId?: string;
        };
        Shot: {
            id: string;
            unitId: string;
            currentRevisionId?: string;
            title: string;
            description: string;
            position: number;
            durationMs: number;
            status: string;
        };
        Workflow: {
            instance: components["schemas"]["WorkflowInstance"];
            steps: components["schemas"]["WorkflowStep"][];
        };
        WorkflowInstance: {
            id: string;
            projectId: string;
            /** @description Empty for the project-wide workflow. */
            unitId?: string;
            scope: string;
            status: string;
            revision: number;
        };
        WorkflowStep: {
            id: string;
            workflowInstanceId: string;
            stepKey: string;
            name: string;
            position: number;
            status: string;
            outputJson: string;
            error: string;
            startedAt?: string;
            completedAt?: string;
            updatedAt: string;
        };
        /** @description A canvas linked to a chapter, in the role of the stage it serves. */
        CanvasUnitLink: {
            id: string;
            zadavuId: string;
            unitId: string;
            role: string;
        };
        ProjectAssetFolder: {
            id: string;
            projectId: string;
            /** @description Empty for a top-level folder. */
            parentId?: string;
            name: string;
            position: number;
        };
        /** @description A name found in the project's text, waiting for the user's word. */
        AssetCandidate: {
            id: string;
            unitId?: string;
            shotId?: string;
            name: string;
            category: string;
            /** @description "pending_confirmation", "confirmed" or "dismissed" (turned down, kept for the record). */
            status: string;
            source?: string;
            resolvedAssetId?: string;
            /** @description What the extraction said of it: a character's card, a scene's or prop's description and prompt (a JSON object). */
            detailsJson?: string;
        };
        ShotRevision: {
            id: string;
            shotId: string;
            version: number;
            plotDescription: string;
        };
        /** @description One stage's product for a shot: version N of its kind, made by a task for one revision of the shot ("stale" once the shot moved on). */
        ShotArtifact: {
            id: string;
            unitId: string;
            shotId: string;
            revisionId?: string;
            taskId?: string;
            type: string;
            version: number;
            resourceId?: string;
            status: string;
            selected: boolean;
        };
        UnitWorkspace: {
            unit: components["schemas"]["Unit"];
            shots: components["schemas"]["Shot"][];
            shotRevisions: components["schemas"]["ShotRevision"][];
            /** @description The project assets the chapter's shots use, each with its current version. */
            assets?: components["schemas"]["AssetSummary"][] | null;
            /** @description The asset versions the chapter's shots use, each with its asset and the version it names. */
            shotReferences?: (components["schemas"]["ShotAssetReference"] & {
                asset?: components["schemas"]["AssetSummary"] | null;
                referencedVersion: {
                    id: string;
                    assetId: string;
                    version: number;
                };
            })[] | null;
            /** @description The outputs filed on the chapter's shots (frames, clips, voices), each with its version per shot and type. */
            shotArtifacts?: components["schemas"]["ShotArtifact"][] | null;
            /** @description The chapter's own generation tasks (the project's active ones first, then its recent ones), as the task list gives them. */
            tasks?: components["schemas"]["TaskView"][] | null;
        };
        /** @description A version of a project asset a shot uses, in a role. */
        ShotAssetReference: {
            id: string;
            shotId: string;
            assetVersionId: string;
            role: string;
            status?: string;
            createdAt?: string;
        };
        CharacterDetail: {
            asset: components["schemas"]["AssetSummary"];
            character: components["schemas"]["CharacterCard"];
        };
        AssetVersion: {
            id: string;
            assetId: string;
            version: number;
            note: string;
        };
        /** @description What one chapter apply of a generation task wrote. */
        ChapterApplyReceipt: {
            taskId: string;
            op: string;
            kind: string;
            applied: boolean;
        };
        ProjectFolder: {
            id: string;
            parentId?: string;
            name: string;
        };
        ProjectOverview: {
            metrics: components["schemas"]["OverviewMetrics"];
            units: {
                unit: components["schemas"]["Unit"];
                shotCount: number;
                candidateCount: number;
                zadavuCount: number;
            }[] | null;
        };
        OverviewMetrics: {
            unitCount: number;
            completedUnitCount: number;
            totalWordCount: number;
            unitsWithoutText: number;
            unitsWithoutShots: number;
            zadavuCount: number;
            assetCount: number;
            shotCount: number;
            pendingCandidateCount: number;
            readyStoryboardCount: number;
            readyPrevizCount: number;
            readyVideoCount: number;
            renderSucceededCount: number;
            staleArtifactCount: number;
        };
        /** @description Where a result made on a canvas belongs for one chapter, shot and stage: the shot's current revision, the stage's product kind, whether the canvas is linked to the chapter and the chapter's workflow step for the stage. */
        ProductionContext: {
            projectId: string;
            zadavuId: string;
            unitId: string;
            shotId: string;
            shotRevisionId: string;
            stepKey: string;
            workflowStepId: string;
            artifactType: string;
            linked: boolean;
            workflowAvailable: boolean;
        };
        WorkflowDefinition: {
            version: number;
            nodes: components["schemas"]["WorkflowNode"][];
            edges: components["schemas"]["WorkflowEdge"][];
            outputNodeIds: string[];
            positions?: {
                [key: string]: {
                    x?: number;
                    y?: number;
                };
            };
            editorLayoutVersion?: number;
            /** @description 1 or more: the definition is in the editor's form, operation nodes in catalogue terms. */
            presentationVersion?: number;
        } & {
            [key: string]: Json;
        };
        WorkflowNode: {
            id: string;
            title: string;
            /** @description image, video, audio or text */
            mediaType: string;
            /** @description input, constant, generation, depth or operation */
            role: string;
            resourceId?: string;
            /** @description An input whose bound medium stays in the editor's form. */
            useDefault?: boolean;
            text?: string;
            sourceTaskId?: string;
            operationId?: string;
            operationVersion?: number;
            config?: {
                [key: string]: Json;
            };
            videoDurationSourceNodeId?: string;
        } & {
            [key: string]: Json;
        };
        WorkflowEdge: {
            fromNodeId: string;
            toNodeId: string;
            fromPort?: string;
            toPort?: string;
            order?: number;
        };
        WorkflowTemplate: {
            id: string;
            revision: number;
            name: string;
            description?: string;
            definition: components["schemas"]["WorkflowDefinition"];
            createdAt?: string;
            updatedAt?: string;
        };
        UploadSession: {
            uploadId: string;
            chunkSize: number;
            chunkCount: number;
            received: number[];
        };
        /** @description The managed media tools of a library asset: "AI 超分" of an image or a video and "智能擦除" of a video. Each opens a form with the choices the service offers now, asks for the price and shows the reservation before "确认"; the confirmation sends one operation id, kept until it is answered, so a second click makes no second task. The task is followed until it ends; its stored result joins the library. */
        ConnectionState: {
            state?: string;
            hasCredential?: boolean;
        };
        Estimate: {
            reservation?: number;
            currency?: string;
        };
        EraseCapabilities: {
            available?: boolean;
            eraseTypes?: string[];
            eraseMethods?: string[];
            subtitleModels?: string[];
            watermarkModels?: string[];
            privacyModels?: string[];
            privacyTargets?: string[];
            subtitleLangs?: string[];
            subtitleFormats?: string[];
            translateDstLangs?: string[];
        };
        /** @description The managed account: signing in with a device code confirmed in the browser, the balance and the wallet, the managed channel's models and the disconnect. While a sign-in runs the state is read every 2 s. */
        ConnectionSummary: {
            state?: string;
            userCode?: string;
            verificationUri?: string;
            expiresAt?: string;
            account?: {
                id?: string;
                username?: string;
                display_name?: string;
                email?: string;
            };
            keyName?: string;
            walletUrl?: string;
            balance?: string;
            balanceCny?: string;
            catalogFailed?: boolean;
            catalogRevision?: number;
            catalogSyncing?: boolean;
            errorReason?: string;
            connectedAt?: string;
            hasCredential?: boolean;
        };
        TopUpInfo: {
            currency: string;
            enableOnlineTopup: boolean;
            payMethods: components["schemas"]["TopUpMethod"][];
            minTopup: number;
            maxTopup: number;
            amountOptions: number[];
            enableCardTopup: boolean;
            card?: {
                paymentCurrency: string;
                creditCurrency: string;
                minAmount: number;
                maxAmount: number;
                usdCnyRate: string;
            };
            balanceCny?: string;
        };
        TopUpMethod: {
            type: string;
            name: string;
            minTopup?: number;
        };
        Checkout: {
            tradeNo: string;
            paymentMethod: string;
            opened: boolean;
            openError?: string;
        };
        Reconcile: {
            status: string;
            credited: boolean;
            settled: boolean;
            retryAfter?: number;
            message?: string;
            balanceCny?: string;
            connection: components["schemas"]["ConnectionSummary"];
        };
        ModelConfigRead: {
            config: {
                [key: string]: Json;
            } | null;
            revision?: number;
        };
        RouteHealthModel: {
            id: string;
            routes: components["schemas"]["RouteHealthRow"][];
        };
        /** @description One route of a configured logical model as route selection sees it now. */
        RouteHealthRow: {
            id: string;
            channelId: string;
            model: string;
            priority: number;
            weight: number;
            enabled: boolean;
            /** @description The channel and its model can serve (the channel is enabled). */
            usable: boolean;
            /** @description Set while the router keeps the route out after provider failures. */
            blockedUntil: string | null;
            blockedBy: string;
        };
        /** @description What the server knows of one channel model: its kind, the channel's address and id, and optionally the sections the user edited. */
        CapabilityDraft: {
            capability: string;
            model: string;
            baseUrl?: string;
            channelId?: string;
            protocol?: string;
            capabilityConfig?: Json;
        };
        CatalogItem: {
            id: string;
            displayName?: string;
            modelType?: string;
            /** @description The provider's own price table for the model, kept as it came. */
            pricing?: Json;
        };
        PromptPreference: {
            definition: components["schemas"]["PromptDefinition"];
            template: {
                content?: string;
            } | null;
            customization?: {
                mode?: string;
                content?: string;
            };
            outdated?: boolean;
            /** @description The operation's built-in text, served beside the active template. */
            defaultContent?: string;
        };
        PromptDefinition: {
            operation: string;
            label?: string;
            category?: string;
            description?: string;
            placeholders?: Json;
            outputType?: string;
            /** @description What the server holds the model's answer to, shown beside the template; no template or customisation replaces it. */
            outputContract?: string;
        };
        StyleProfile: {
            id: string;
            name?: string;
            profileJson?: string;
            favorite?: boolean;
            lastUsedAt?: string;
        } & {
            [key: string]: Json;
        };
        AgentClientList: {
            clients: components["schemas"]["AgentClient"][];
            cli: {
                path: string;
                available: boolean;
                installCommand: string;
            };
            integrations?: components["schemas"]["Integration"][];
        };
        AgentClient: {
            id: string;
            label: string;
            kind: string;
            mode: string;
            approvalMode: string;
            createdAt: string;
            lastUsedAt: string | null;
            desktopIntegration?: boolean;
        };
        Integration: {
            kind: string;
            name: string;
            detected: boolean;
            connected: boolean;
            skillInstalled: boolean;
            needsRetry: boolean;
        };
        NewClient: {
            client: components["schemas"]["AgentClient"];
            token: string;
            setup: components["schemas"]["ClientSetup"];
        };
        /** @description The setup text of a new registration: a command line for the tools that have one, the server JSON for the others. */
        ClientSetup: {
            kind: string;
            title: string;
            command?: string;
            json?: string;
        };
        GenerationOrder: {
            orderId: string;
            proposalId: string;
            zadavuId: string;
            status: string;
            callerClient?: string;
            approvalMode?: string;
            kind?: string;
            model?: string;
            nodeIds?: string[];
            createdAt?: string;
        } & {
            [key: string]: Json;
        };
        /** @description One tool call of a connected outside client, newest first: what it called, whether it failed and what it cost ("none", "replay", "unknown" while its tasks are open, "tasks" once they are priced). */
        AgentCall: {
            id: string;
            at: string;
            client: string;
            tool: string;
            failed?: boolean;
            billing: string;
            model?: string;
            amountCny?: number;
        };
        OutsideWrite: {
            opId: string;
            zadavuId: string;
            op: string;
            clientLabel?: string;
            summary?: string;
            createdAt?: string;
            undone?: boolean;
        } & {
            [key: string]: Json;
        };
        PluginList: {
            plugins: components["schemas"]["PluginView"][];
            states: {
                [key: string]: components["schemas"]["PluginState"];
            };
            /** @description Set when this start runs without plug-ins because their registry was damaged: which ones are off and how to bring them back. */
            notice?: string;
            /** @description The administrator's "恢复插件" is offered. */
            recovery?: boolean;
        };
        PluginView: {
            manifest: components["schemas"]["PluginManifest"];
            source: string;
            packageSpec?: string;
            status: string;
            error?: string;
        };
        PluginManifest: {
            id: string;
            name?: string;
            version?: string;
            description?: string;
            author?: string;
            /** @description The package path of the plug-in's own page script. */
            client?: string;
            /** @description What the plug-in adds, as its manifest declares it: "providers", "workflows", "zadavuNodes" and the rest. */
            contributes?: {
                [key: string]: Json;
            };
        };
        PluginState: {
            pluginId: string;
            platformAvailable: boolean;
            userEnabled: boolean;
            effectiveEnabled: boolean;
            canToggle: boolean;
            blockedReason?: string;
        };
        MarketItem: {
            id: string;
            name: string;
            packageName: string;
            version: string;
            description: string;
            author?: string;
            installed: boolean;
            enabled: boolean;
            recommended?: boolean;
        };
        PluginUpdate: {
            id: string;
            version: string;
            latest: string;
            official?: boolean;
        };
        /** @description "complete" is false when the registry could not be read now (the list comes from this machine's copy); a synchronisation adds each failed plug-in's error by id. */
        PartnerCatalogue: {
            partners: components["schemas"]["Partner"][];
            complete: boolean;
            errors?: {
                [key: string]: string;
            };
        };
        /** @description One partner plug-in as the partner catalogue gives it: whether its offer is live, installed and healthy, needs repair, or was retired by the registry; its links and logo (a local address), and the last install error of a synchronisation ("conflict": a plug-in of the same id that the user installed stands in the way). */
        Partner: {
            id: string;
            presetId: string;
            name: string;
            live: boolean;
            retired?: boolean;
            installed: boolean;
            repairNeeded?: boolean;
            enabled: boolean;
            iconPending?: boolean;
            installError?: string;
            installErrorKind?: string;
            from?: string;
            until?: string;
            keysUrl?: string;
            websiteUrl?: string;
            iconUrl?: string;
            promoText?: string;
        };
        WorkflowRun: {
            id: string;
            templateId: string;
            templateName?: string;
            templateRevision: number;
            status: string;
            error?: string;
            steps: components["schemas"]["RunStep"][];
            outputs: components["schemas"]["RunOutput"][];
            createdAt?: string;
        };
        RunStep: {
            nodeId: string;
            title: string;
            status: string;
            taskId?: string;
            stage?: string;
            progress?: number;
            error?: string;
            resourceId?: string;
            text?: string;
            candidates?: components["schemas"]["Candidate"][];
        };
        Candidate: {
            resourceId?: string;
        };
        RunOutput: {
            nodeId: string;
            mediaType: string;
            resourceId?: string;
            text?: string;
        };
        /** @description An entry of the workflow operations catalogue, with this machine's choices and availability. */
        Operation: {
            unavailableReason?: string;
            id: string;
            version: number;
            name: string;
            outputType: string;
            inputs: components["schemas"]["OperationPort"][];
            fields?: components["schemas"]["OperationField"][] | null;
        };
        OperationPort: {
            id: string;
            label: string;
            mediaType: string;
            required: boolean;
            multiple: boolean;
        };
        OperationField: {
            key: string;
            label: string;
            /** @description select, textarea, string or number */
            type: string;
            min?: number;
            max?: number;
            options?: {
                label: string;
                value: string;
                capabilities?: Json;
            }[];
        };
        AssistantStatus: {
            available: boolean;
            reason?: string;
            model?: {
                id?: string;
                channelId?: string;
                channelName?: string;
            };
        };
        ChatRequest: {
            zadavuId: string;
            sessionId: string;
            message: string;
            permissionMode: string;
            requestId: string;
            selectedNodeIds?: string[];
        };
        /** @description An operation's answer: what it did, under the operation id it was sent with (a repeat of the id answers the first run again, "replayed"). */
        OpResult: {
            op: string;
            opId?: string;
            replayed: boolean;
            result: Json;
            revision?: number;
            caller?: string;
        };
        /** @description A storyboard row's fields; the server gives row ids and shot numbers. */
        StoryboardRowDraft: {
            durationSeconds?: number;
            plotDescription?: string;
            dialogue?: string;
            imageGenerationPrompt?: string;
            videoMotionPrompt?: string;
            narrativeIntent?: string;
            viewerPOV?: string;
            performanceBlocking?: string;
            shotSize?: string;
            emotion?: string;
            lightingAndAtmosphere?: string;
            audioEffects?: string;
            camera?: string;
            motion?: string;
            timeBeats?: string;
            mustHave?: string[];
            optionalDetails?: string[];
            continuityOut?: string;
            negativePrompt?: string;
            /** @description The shot's characters, each naming its "characterAssetId". */
            characters?: {
                [key: string]: Json;
            }[];
            /** @description Assets bound to the shot; preparation reads each one's "nodeId". */
            assetBindings?: {
                [key: string]: Json;
            }[];
            /** @description The project shot a row was taken from (project, chapter, shot, its revision and version, title). */
            chapterShot?: {
                [key: string]: Json;
            };
        };
        StoryboardRowPatch: {
            rowId: string;
            /** @description The bound image node; empty unbinds. */
            imageNodeId?: string;
            /** @description The bound video node; empty unbinds. */
            videoNodeId?: string;
        } & components["schemas"]["StoryboardRowDraft"];
        /** @description The quote of several targets: each one's estimate and their total ("text" words it; "unknown" counts those it could not price). */
        PriceQuote: {
            items?: components["schemas"]["PriceEstimate"][];
            summary?: {
                amount?: (number | string) | null;
                priced?: number;
                unknown?: number;
                text?: string;
            };
        };
        /** @description One subtitle, watermark or privacy erase of a library video. */
        EraseRequest: {
            resourceId: string;
            channelId?: string;
            eraseType: string;
            eraseMethod?: string;
            subtitleModel?: string;
            watermarkModel?: string;
            privacyModel?: string;
            subtitleLang?: string;
            subtitleFormat?: string;
            translateDstLang?: string;
            privacyTargets?: string[];
            region?: {
                x?: number;
                y?: number;
                width?: number;
                height?: number;
            };
            ocrExtract?: boolean;
            translate?: boolean;
            useOriginalPos?: boolean;
            useOriginalSize?: boolean;
            subtitleEmbedId?: number;
            clientOperationId?: string;
            projectId?: string;
            nodeId?: string;
        };
        /** @description What a diagnostic bundle covers: a time window, a task or project, the user's description and the page's own facts. */
        DiagnosticsRequest: {
            from?: string;
            to?: string;
            taskId?: string;
            projectId?: string;
            /** @description What the user says happened. */
            description?: string;
            clientCoverage?: {
                [key: string]: Json;
            };
            runtime?: {
                browser?: string;
                timezone?: string;
            } & {
                [key: string]: Json;
            };
            clientEvents?: {
                [key: string]: Json;
            }[];
        };
        StoryboardImageChoice: {
            model: string;
            size?: string;
            /** @description A title pattern; {n} is the shot number. */
            title?: string;
        };
        StoryboardVideoChoice: {
            model: string;
            size?: string;
            /** @enum {string} */
            generateAudio: "true" | "false";
            /** @description A title pattern; {n} is the shot number. */
            title?: string;
        };
        /** @description A generation task as the page asks for one. */
        TaskCreateRequest: {
            /** @description The canvas or project the task belongs to. */
            projectId?: string;
            type: string;
            operation?: string;
            prompt?: string;
            provider?: string;
            model?: string;
            logicalModelId?: string;
            /** @description The generation parameters: mode, prompt, the channel's config and the page's metadata. */
            input?: {
                [key: string]: Json;
            };
        } & {
            [key: string]: Json;
        };
        /** @description One check of the environment report. */
        EnvironmentCheck: {
            id: string;
            title: string;
            /** @description "ok", "warning", "error" and the like */
            status: string;
            detail: string;
            /** @description The troubleshooting cases that apply. */
            cases?: string[] | null;
        };
        /** @description What the environment check found on this machine. */
        EnvironmentReport: {
            checkedAt: string;
            os: string;
            osVersion?: string;
            arch: string;
            catalog?: {
                repository?: string;
                revision?: string;
                cases?: {
                    id?: string;
                    title?: string;
                    status?: string;
                }[];
            };
            checks: components["schemas"]["EnvironmentCheck"][];
        };
        /** @description One piece of a text task's streamed text; sequences start at 1. */
        TextDelta: {
            sequence: number;
            content: string;
        };
        /** @description A text task's streamed text after a cursor and its state; the draft the pieces were folded into once it ended, or the final text. */
        TextReplay: {
            deltas: components["schemas"]["TextDelta"][];
            textDraft?: string;
            finalText?: string;
            /** @description A succeeded JSON prompt operation's answer as its check read it, beside the final text, which stays as the model wrote it: a ChapterAssetsAnswer (chapter_assets_extract, and character_extract with its characters only), a DramaOutline (short_drama_outline), a SkillDraft (skill_draft), or the first JSON value of a storyboard plan or repair. Absent for any other task, and for an older task whose answer the check no longer passes. */
            checkedJson?: Json;
            complete: boolean;
            status: string;
            stage?: string;
            progress?: number;
            error?: string;
        };
        /** @description The checked answer of a chapter's extraction: the cards in one list however the model gave them (a list of lists, cards keyed by name, wrappers holding their own list). */
        ChapterAssetsAnswer: {
            characters: components["schemas"]["CharacterCardAnswer"][];
            scenes?: components["schemas"]["SceneOrProp"][];
            props?: components["schemas"]["SceneOrProp"][];
        };
        /** @description A character card of a checked answer, in the contract's key order; the check requires every key, not its kind of value. */
        CharacterCardAnswer: {
            /** @description Any JSON value as the model wrote it; so are the other keys. */
            name: Json;
            aliases: Json;
            role: Json;
            appearance: Json;
            clothing: Json;
            physique: Json;
            personality: Json;
            props: Json;
            consistencyPrompt: Json;
            multiViewPrompt: Json;
            voiceLanguage: Json;
            voiceAge: Json;
            voiceTimbre: Json;
        };
        /** @description A scene or prop of a checked chapter extraction; none of its texts is blank. */
        SceneOrProp: {
            name: string;
            description: string;
            prompt: string;
        };
        /** @description A checked story outline; no text blank and at least one chapter. */
        DramaOutline: {
            title: string;
            synopsis: string;
            chapters: {
                title: string;
                content: string;
            }[];
        };
        /** @description A checked skill draft; no text blank, the category as the model wrote it. */
        SkillDraft: {
            skillName: string;
            tag: string;
            description: string;
            instruction: string;
        };
        /** @description The data of a "progress" event of the text stream. */
        TextProgressEvent: {
            status: string;
            stage?: string;
            progress?: number;
        };
        /** @description The data of an "error" event of the text stream, in the user's words. */
        TextErrorEvent: {
            message: string;
        };
        /** @description The data of the canvas stream's "ready" and "zadavu.updated" events: the stored revision. */
        CanvasRevisionEvent: {
            revision: number;
        };
    };
    responses: {
        /** @description A refusal or failure. */
        Failure: {
            headers: {
                [name: string]: unknown;
            };
            content: {
                "application/json": components["schemas"]["Failure"];
            };
        };
        /** @description Done. */
        Done: {
            headers: {
                [name: string]: unknown;
            };
            content: {
                "application/json": components["schemas"]["Ok"];
            };
        };
    };
    parameters: {
        /** @description Items per page */
        PageSize: number;
    };
    requestBodies: never;
    headers: never;
    pathItems: never;
}
export type $defs = Record<string, never>;
export type operations = Record<string, never>;
